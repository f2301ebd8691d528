// The custom scheme "zorv": the embedded page, and command calls from it
// carried to the dispatcher or to the plug-in handlers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/dispatcher.h"
#include "base/json.h"
#include "base/log.h"
#include "shell/acl.h"
#include "shell/bridge.h"
#include "shell/main_loop.h"
#include "shell/plugins_gtk.h"
#include "shell/shell_gtk.h"

namespace zorv::shell {

namespace {

void finish_bytes(WebKitURISchemeRequest* req, int status, const char* reason, std::string body,
                  const std::string& content_type, const std::optional<std::string>& csp) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_json(WebKitURISchemeRequest* req, const app::Reply& reply) {
  finish_bytes(req, reply.ok ? 200 : 400, reply.ok ? "OK" : "Bad Request", reply.json, "application/json",
               std::nullopt);
}

std::optional<std::string> read_body(WebKitURISchemeRequest* req, bool& too_large) {
  too_large = false;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return std::string();
  std::string out;
  char buf[65536];
  while (true) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) {
      g_object_unref(in);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxBodyBytes) {
      too_large = true;
      g_object_unref(in);
      return std::nullopt;
    }
  }
  g_object_unref(in);
  return out;
}

void handle_invoke(GtkShell* shell, WebKitURISchemeRequest* req, const std::string& name) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  WebViewEntry* entry = shell->find_view(view);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* token = headers ? soup_message_headers_get_one(headers, std::string(kTokenHeader).c_str()) : nullptr;
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  // Only our own page's top frame holds the token, and the web view's current
  // page must be ours; a framed operator page can never reach the commands.
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  bool page_ours = page && std::string_view(page).substr(0, kStartUrl.size()) == kStartUrl;
  bool origin_ok = !origin || std::string_view(origin) == kOrigin;
  if (!entry || !token || bridge_token() != token || !origin_ok || !page_ours || !method ||
      std::string_view(method) != "POST") {
    ZLOG_WARN(kTarget, "refused a command call for {} from outside the app's page", name);
    finish_bytes(req, 403, "Forbidden", dump(Json("command calls are accepted only from the app's own page")),
                 "application/json", std::nullopt);
    return;
  }
  bool too_large = false;
  auto body = read_body(req, too_large);
  if (!body) {
    finish_json(req, app::reply_err(too_large ? "command arguments too large (limit " +
                                                    std::to_string(kMaxBodyBytes / (1024 * 1024)) + " MiB)"
                                              : std::string("command arguments could not be read")));
    return;
  }
  Json args = Json::object();
  if (!body->empty()) {
    auto parsed = parse_strict(*body);
    if (!parsed.ok() || !parsed->is_object()) {
      finish_json(req, app::reply_err("malformed command arguments: " +
                                      (parsed.ok() ? std::string("expected a JSON object")
                                                   : parsed.error().outermost())));
      return;
    }
    args = std::move(parsed).value();
  }
  if (name.rfind("plugin:", 0) == 0) {
    CallOrigin o{entry->label, true};
    if (!check_plugin_command(name, o).allowed) {
      finish_json(req, app::reply_err(acl_refusal_text(name)));
      return;
    }
    g_object_ref(req);
    auto later = [req](app::Reply r) {
      post_main([req, r = std::move(r)] {
        finish_json(req, r);
        g_object_unref(req);
      });
    };
    if (auto now = handle_plugin(shell, entry, name, args, later)) {
      finish_json(req, *now);
      g_object_unref(req);
    }
    return;
  }
  g_object_ref(req);
  app::Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.shell = shell;
  inv.webview_id = entry->id;
  inv.resolve = [req, name](app::Reply r) {
    ZLOG_DEBUG(kTarget, "command {} answered {}", name, r.ok ? "ok" : "with an error");
    // A synchronous command answers here and now, before any window or exit
    // request it queued is carried out; task answers travel to the loop.
    if (on_main_thread()) {
      finish_json(req, r);
      g_object_unref(req);
      return;
    }
    post_main([req, r = std::move(r)] {
      finish_json(req, r);
      g_object_unref(req);
    });
  };
  if (!app::dispatch(std::move(inv))) {
    finish_json(req, app::reply_err(app::not_found_text(name)));
    g_object_unref(req);
  }
}

}  // namespace

void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!uri || std::string_view(uri).substr(0, kOrigin.size() + 1) != std::string(kOrigin) + "/") {
    finish_bytes(req, 404, "Not Found", "", "text/plain", std::nullopt);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
  if (auto cmd = invoke_command_from_path(path)) {
    handle_invoke(shell, req, *cmd);
    return;
  }
  auto served = shell->ctx()->assets->serve(path);
  if (!served) {
    finish_bytes(req, 404, "Not Found", "", "text/plain", std::nullopt);
    return;
  }
  finish_bytes(req, 200, "OK", std::move(served->body), served->content_type, served->csp);
}

}  // namespace zorv::shell
