#pragma once
// The plug-in commands ("plugin:<plugin>|<command>") that the page calls
// through the same bridge as the app's commands, one handler each. Permission
// is checked before a handler runs (acl.h).
#include <functional>
#include <optional>
#include <string>

#include "app/dispatcher.h"
#include "base/json.h"
#include "shell/shell_gtk.h"

namespace zorv::shell {

struct PluginCall {
  GtkShell* shell;
  WebViewEntry* entry;  // the calling web view; never null
  const std::string& name;
  const Json& args;
  std::function<void(app::Reply)> later;  // for a handler that answers later, from any thread
};

// The answer now, or nullopt when the handler answers through `call.later`.
using PluginHandler = std::optional<app::Reply> (*)(PluginCall& call);

// The updater's calls do network work: they run on their own thread and answer
// through `later`, so the event loop never waits for them.
std::optional<app::Reply> plugin_updater_check(PluginCall& call);
std::optional<app::Reply> plugin_updater_download_and_install(PluginCall& call);  // the update a check found

std::optional<app::Reply> plugin_event_listen(PluginCall& call);  // also "unlisten"
std::optional<app::Reply> plugin_event_emit(PluginCall& call);    // also "emit_to"
std::optional<app::Reply> plugin_shell_open(PluginCall& call);
std::optional<app::Reply> plugin_process_exit(PluginCall& call);
std::optional<app::Reply> plugin_process_restart(PluginCall& call);

std::optional<app::Reply> plugin_app_name(PluginCall& call);
std::optional<app::Reply> plugin_app_version(PluginCall& call);
std::optional<app::Reply> plugin_app_identifier(PluginCall& call);
std::optional<app::Reply> plugin_app_shell_version(PluginCall& call);
std::optional<app::Reply> plugin_app_bundle_type(PluginCall& call);

std::optional<app::Reply> plugin_window_title(PluginCall& call);
std::optional<app::Reply> plugin_window_is_visible(PluginCall& call);
std::optional<app::Reply> plugin_window_is_focused(PluginCall& call);
std::optional<app::Reply> plugin_window_is_maximized(PluginCall& call);
std::optional<app::Reply> plugin_window_is_minimized(PluginCall& call);
std::optional<app::Reply> plugin_window_is_fullscreen(PluginCall& call);
std::optional<app::Reply> plugin_window_is_resizable(PluginCall& call);
std::optional<app::Reply> plugin_window_is_decorated(PluginCall& call);
// "is_closable", "is_maximizable", "is_minimizable", "is_enabled": always true.
std::optional<app::Reply> plugin_window_always_true(PluginCall& call);
std::optional<app::Reply> plugin_window_is_always_on_top(PluginCall& call);
std::optional<app::Reply> plugin_window_scale_factor(PluginCall& call);
std::optional<app::Reply> plugin_window_size(PluginCall& call);  // "inner_size" and "outer_size"
std::optional<app::Reply> plugin_window_internal_toggle_maximize(PluginCall& call);
std::optional<app::Reply> plugin_window_theme(PluginCall& call);

// Runs the handler of `name`; a name without one answers that the command is
// not available on this platform.
std::optional<app::Reply> handle_plugin(GtkShell* shell, WebViewEntry* entry, const std::string& name, const Json& args,
                                        std::function<void(app::Reply)> later);

}  // namespace zorv::shell
