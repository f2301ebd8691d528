// The custom scheme "zorv": the embedded page, and command calls from it
// carried to the one command table (plug-in commands after their grant).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/dispatcher.h"
#include "base/json.h"
#include "base/log.h"
#include "shell/acl.h"
#include "shell/bridge.h"
#include "shell/gobject_ref.h"
#include "shell/main_loop.h"
#include "shell/shell_gtk.h"

namespace zorv::shell {

namespace {

void finish_bytes(WebKitURISchemeRequest* req, int status, const char* reason, std::string body,
                  const std::string& content_type, const std::optional<std::string>& csp) {
  auto* owned = new std::string(std::move(body));
  auto bytes = GRef<GBytes>::adopt(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto resp = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(resp.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

void finish_json(WebKitURISchemeRequest* req, const dispatch::Reply& reply) {
  finish_bytes(req, reply.ok ? 200 : 400, reply.ok ? "OK" : "Bad Request", reply.json, "application/json",
               std::nullopt);
}

std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

std::optional<std::string_view> maybe(const char* s) { return s ? std::optional<std::string_view>(s) : std::nullopt; }

}  // namespace

void GtkShell::handle_invoke(WebKitURISchemeRequest* req, const std::string& name) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  View* entry = find_view(view);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  CallSource source;
  source.our_view = entry != nullptr;
  source.token = header(headers, std::string(kTokenHeader).c_str());
  source.origin = header(headers, "Origin");
  source.page = maybe(view ? webkit_web_view_get_uri(view) : nullptr);
  source.method = maybe(webkit_uri_scheme_request_get_http_method(req));
  if (!call_admitted(source, bridge_token())) {
    ZLOG_WARN(kTarget, "refused a command call for {} from outside the app's page", name);
    finish_bytes(req, 403, "Forbidden", dump(Json(std::string(kRefusedCallText))), "application/json", std::nullopt);
    return;
  }
  auto in = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(req));
  auto args = read_call_arguments([&in](char* buf, size_t cap) -> std::ptrdiff_t {
    return in ? g_input_stream_read(in.get(), buf, cap, nullptr, nullptr) : 0;
  });
  if (!args.ok()) {
    finish_json(req, dispatch::reply_err(args.error().outermost()));
    return;
  }
  // A plug-in command needs the window's grant; every command then runs
  // through the one table.
  if (dispatch::is_plugin_command(name) && !check_plugin_command(commands_, name, {entry->label, true}).allowed) {
    finish_json(req, dispatch::reply_err(acl_refusal_text(name)));
    return;
  }
  dispatch::Invocation inv;
  inv.name = name;
  inv.args = std::move(args).value();
  inv.shell = this;
  inv.webview_id = entry->id;
  // The table answers once. The request is let go on the main thread only (a
  // task's answer moves it there), never where a task ends.
  inv.resolve = [held = GRef<WebKitURISchemeRequest>::share(req), name](dispatch::Reply r) mutable {
    ZLOG_DEBUG(kTarget, "command {} answered {}", name, r.ok ? "ok" : "with an error");
    // A synchronous command answers here and now, before any window or exit
    // request it queued is carried out; task answers travel to the loop.
    if (on_main_thread()) {
      finish_json(held.get(), r);
      return;
    }
    post_main([held = std::move(held), r = std::move(r)] { finish_json(held.get(), r); });
  };
  if (!commands_.dispatch(std::move(inv))) finish_json(req, dispatch::reply_err(dispatch::not_found_text(name)));
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!uri || std::string_view(uri).substr(0, kOrigin.size() + 1) != std::string(kOrigin) + "/") {
    finish_bytes(req, 404, "Not Found", "", "text/plain", std::nullopt);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
  if (auto cmd = invoke_command_from_path(path)) {
    shell->handle_invoke(req, *cmd);
    return;
  }
  auto served = shell->assets_->serve(path);
  if (!served) {
    finish_bytes(req, 404, "Not Found", "", "text/plain", std::nullopt);
    return;
  }
  finish_bytes(req, 200, "OK", std::move(served->body), served->content_type, served->csp);
}

}  // namespace zorv::shell
