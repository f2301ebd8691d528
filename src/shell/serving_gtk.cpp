// What the web views ask of the shell (the WebViewHost): the embedded page
// from the custom scheme "zorv", command calls from it carried to the one
// command table (plug-in commands after their grant), the navigation rule,
// the log, and the page's load, which lets the setup hook run.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "dispatch/dispatcher.h"
#include "shell/acl.h"
#include "shell/bridge.h"
#include "shell/main_loop.h"
#include "shell/shell_gtk.h"

namespace zorv::shell {

namespace {

PageAnswer plain(int status, const char* reason) { return {status, reason, "", "text/plain", std::nullopt}; }

PageAnswer json_answer(const dispatch::Reply& reply) {
  return {reply.ok ? 200 : 400, reply.ok ? "OK" : "Bad Request", reply.json, "application/json", std::nullopt};
}

}  // namespace

bool GtkShell::log_enabled(log::Level level, std::string_view target) { return log::enabled(level, target); }

void GtkShell::log(log::Level level, std::string_view target, std::string_view message) {
  log::write(level, target, message);
}

// Our page, and https pages in frames; nothing else may load at all.
bool GtkShell::may_navigate(std::string_view u) {
  bool ours = u.substr(0, kStartUrl.size()) == kStartUrl;
  bool blank = u == "about:blank" || u == "about:srcdoc";
  return ours || text::is_https(u) || blank;
}

// The page's load ends before its first screen is drawn: its script still
// runs, renders, lays out and paints (0.3-0.5 s on a slow machine), and the
// main thread then has to show that frame. The setup hook's tray and D-Bus
// work, run at once, took the main thread and a CPU from just that, and the
// first screen came later for it; it waits out the first frame, below the
// redraw's priority.
constexpr guint kSetupAfterLoadMs = 1000;

void GtkShell::page_loaded(int) {
  if (!set_up_)
    g_timeout_add_full(
        G_PRIORITY_LOW, kSetupAfterLoadMs,
        [](gpointer s) -> gboolean {
          static_cast<GtkShell*>(s)->setup_hook();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkShell::handle_invoke(const PageRequest& request, const std::string& name,
                             std::function<void(PageAnswer)> answer) {
  if (!call_admitted(request.source, bridge_token())) {
    ZLOG_WARN(kTarget, "refused a command call for {} from outside the app's page", name);
    answer({403, "Forbidden", dump(Json(std::string(kRefusedCallText))), "application/json", std::nullopt});
    return;
  }
  View* entry = find_id(request.view_id);
  auto args = read_call_arguments(request.read_body);
  if (!args.ok()) {
    answer(json_answer(dispatch::reply_err(args.error().outermost())));
    return;
  }
  // A plug-in command needs the window's grant; every command then runs
  // through the one table.
  if (dispatch::is_plugin_command(name) && !check_plugin_command(commands_, name, {entry->label, true}).allowed) {
    answer(json_answer(dispatch::reply_err(acl_refusal_text(name))));
    return;
  }
  dispatch::Invocation inv;
  inv.name = name;
  inv.args = std::move(args).value();
  inv.shell = this;
  inv.webview_id = entry->id;
  // The table answers once. The request is let go on the main thread only (a
  // task's answer moves it there), never where a task ends.
  // The answer holds the module's request; it is called and let go on the
  // main thread, wherever the copies of `resolve` end.
  auto shared = std::make_shared<std::function<void(PageAnswer)>>(std::move(answer));
  auto finish = [](const std::shared_ptr<std::function<void(PageAnswer)>>& a, const dispatch::Reply& r) {
    auto f = std::move(*a);
    *a = nullptr;
    if (f) f(json_answer(r));
  };
  inv.resolve = [shared, name, finish](dispatch::Reply r) mutable {
    ZLOG_DEBUG(kTarget, "command {} answered {}", name, r.ok ? "ok" : "with an error");
    // A synchronous command answers here and now, before any window or exit
    // request it queued is carried out; task answers travel to the loop.
    if (on_main_thread()) {
      finish(shared, r);
      return;
    }
    post_main([shared = std::move(shared), r = std::move(r), finish] { finish(shared, r); });
  };
  if (!commands_.dispatch(std::move(inv))) finish(shared, dispatch::reply_err(dispatch::not_found_text(name)));
}

void GtkShell::page_request(const PageRequest& request, std::function<void(PageAnswer)> answer) {
  if (request.uri.substr(0, kOrigin.size() + 1) != std::string(kOrigin) + "/") {
    answer(plain(404, "Not Found"));
    return;
  }
  if (auto cmd = invoke_command_from_path(request.path)) {
    handle_invoke(request, *cmd, std::move(answer));
    return;
  }
  auto served = assets_->serve(request.path);
  if (!served) {
    answer(plain(404, "Not Found"));
    return;
  }
  answer({200, "OK", std::move(served->body), served->content_type, served->csp});
}

}  // namespace zorv::shell
