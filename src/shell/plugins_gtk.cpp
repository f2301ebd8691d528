#include "shell/plugins_gtk.h"

#include <string>
#include <string_view>

#include "base/text.h"
#include "net/url.h"
#include "shell/acl.h"

namespace zorv::shell {

namespace {

using dispatch::CallContext;
using dispatch::Mode;

std::string arg_str(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

GdkWindowState window_state(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

dispatch::Reply plugin_shell_open(const Json& args, const GtkShell& shell) {
  std::string url = arg_str(args, "path");
  // Only web addresses go to the desktop browser; a file path or another
  // scheme could start a local program.
  if (!glob_match("https://**", url) || !net::url::is_https_with_host(url) || text::contains_ws(url))
    return dispatch::reply_err("Scoped command argument at position 0 was found, but failed regex matching");
  GError* err = nullptr;
  // A browser started from here would otherwise run its pages without the
  // JIT or GL we turned off for our own web processes only.
  GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gdk_display_get_default());
  for (const char* name : shell.web_process_settings()) g_app_launch_context_unsetenv(G_APP_LAUNCH_CONTEXT(ctx), name);
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(ctx), &err);
  g_object_unref(ctx);
  if (!launched) {
    std::string msg = err ? err->message : "open failed";
    if (err) g_error_free(err);
    return dispatch::reply_err(msg);
  }
  return dispatch::reply_null();
}

dispatch::Reply plugin_window_title(GtkWindow* w) {
  return dispatch::reply_ok(Json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")));
}
dispatch::Reply plugin_window_is_visible(GtkWindow* w) {
  return dispatch::reply_ok(Json(bool(gtk_widget_get_visible(GTK_WIDGET(w)))));
}
dispatch::Reply plugin_window_is_focused(GtkWindow* w) {
  return dispatch::reply_ok(Json(bool(gtk_window_is_active(w))));
}
dispatch::Reply plugin_window_is_maximized(GtkWindow* w) {
  return dispatch::reply_ok(Json(bool(window_state(w) & GDK_WINDOW_STATE_MAXIMIZED)));
}
dispatch::Reply plugin_window_is_minimized(GtkWindow* w) {
  return dispatch::reply_ok(Json(bool(window_state(w) & GDK_WINDOW_STATE_ICONIFIED)));
}
dispatch::Reply plugin_window_is_fullscreen(GtkWindow* w) {
  return dispatch::reply_ok(Json(bool(window_state(w) & GDK_WINDOW_STATE_FULLSCREEN)));
}
dispatch::Reply plugin_window_is_resizable(GtkWindow* w) {
  return dispatch::reply_ok(Json(bool(gtk_window_get_resizable(w))));
}
dispatch::Reply plugin_window_is_decorated(GtkWindow* w) {
  return dispatch::reply_ok(Json(bool(gtk_window_get_decorated(w))));
}
dispatch::Reply plugin_window_always_true(GtkWindow*) { return dispatch::reply_ok(Json(true)); }
dispatch::Reply plugin_window_is_always_on_top(GtkWindow*) { return dispatch::reply_ok(Json(false)); }
dispatch::Reply plugin_window_scale_factor(GtkWindow* w) {
  return dispatch::reply_ok(Json(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
}
dispatch::Reply plugin_window_size(GtkWindow* w) {
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return dispatch::reply_ok(Json{{"height", height * s}, {"width", width * s}});
}
dispatch::Reply plugin_window_internal_toggle_maximize(GtkWindow* w) {
  if (window_state(w) & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
  return dispatch::reply_null();
}
dispatch::Reply plugin_window_theme(GtkWindow*) { return dispatch::reply_ok(Json(std::string("dark"))); }

using WindowHandler = dispatch::Reply (*)(GtkWindow* w);

struct WindowRow {
  std::string_view name;
  WindowHandler handler;
};

constexpr WindowRow kWindowRows[] = {
    {"plugin:window|title", plugin_window_title},
    {"plugin:window|is_visible", plugin_window_is_visible},
    {"plugin:window|is_focused", plugin_window_is_focused},
    {"plugin:window|is_maximized", plugin_window_is_maximized},
    {"plugin:window|is_minimized", plugin_window_is_minimized},
    {"plugin:window|is_fullscreen", plugin_window_is_fullscreen},
    {"plugin:window|is_resizable", plugin_window_is_resizable},
    {"plugin:window|is_decorated", plugin_window_is_decorated},
    {"plugin:window|is_closable", plugin_window_always_true},
    {"plugin:window|is_maximizable", plugin_window_always_true},
    {"plugin:window|is_minimizable", plugin_window_always_true},
    {"plugin:window|is_enabled", plugin_window_always_true},
    {"plugin:window|is_always_on_top", plugin_window_is_always_on_top},
    {"plugin:window|scale_factor", plugin_window_scale_factor},
    {"plugin:window|inner_size", plugin_window_size},
    {"plugin:window|outer_size", plugin_window_size},
    {"plugin:window|internal_toggle_maximize", plugin_window_internal_toggle_maximize},
    {"plugin:window|theme", plugin_window_theme},
};

}  // namespace

void register_window_plugins(dispatch::CommandTable& table, GtkShell* shell) {
  // The window of the calling web view; the bridge admits calls from our own
  // web views only, so it is there.
  for (const auto& row : kWindowRows) {
    WindowHandler handler = row.handler;
    table.add({row.name, Mode::Sync, [shell, handler](CallContext& c) {
                 GtkWindow* window = shell->window_of(c.webview_id);
                 if (!window) return dispatch::reply_err("Command " + c.name + " needs a window");
                 return handler(window);
               }});
  }
  table.add({"plugin:shell|open", Mode::Sync, [shell](CallContext& c) { return plugin_shell_open(c.args, *shell); }});
  table.add({"plugin:process|restart", Mode::Sync, [shell](CallContext&) {
               shell->request_restart();
               return dispatch::reply_null();
             }});
}

}  // namespace zorv::shell
