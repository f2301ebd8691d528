// The window "main": its web view on the embedded page, the navigation rules
// that keep the page in place, and the interception of the window's close.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/identity.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "shell/automation_gtk.h"
#include "shell/bridge.h"
#include "shell/shell_gtk.h"
#include "shell/window_observer_gtk.h"

namespace zorv::shell {

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  if (shell->exiting) return FALSE;
  // The page decides: hide to the tray or exit.
  ZLOG_DEBUG(kTarget, "close of the main window intercepted; asking the page");
  shell->emit(identity::kCloseRequestedEvent, "null");
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    std::string_view u = uri ? uri : "";
    // Our page, and https pages in frames; nothing else may load at all.
    bool ours = u.substr(0, kStartUrl.size()) == kStartUrl;
    bool https = text::is_https(u);
    bool blank = u == "about:blank" || u == "about:srcdoc";
    if (!ours && !https && !blank) {
      ZLOG_WARN(kTarget, "blocked navigation to {}", u);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The main frame must never leave the embedded page: when it starts loading
// anything else, the load is stopped and the page is loaded again.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  if (ev == WEBKIT_LOAD_FINISHED) {
    auto* shell = static_cast<GtkShell*>(data);
    if (shell->observer)
      if (WebViewEntry* e = shell->find_view(view)) shell->observer->on_load_finished(view, e->window);
    return;
  }
  if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string_view u = uri ? uri : "";
  if (u.substr(0, kStartUrl.size()) != kStartUrl) {
    ZLOG_WARN(kTarget, "main frame tried to leave the app's page for {}", u);
    webkit_web_view_stop_loading(view);
    webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A web process that crashed (or was ended for its memory) leaves a blank
// window whose page timers no longer run, while the engine and the tray go
// on. Loading the page again brings the screen back; it reads the connection
// from the native side as on any start. A page that keeps crashing is left
// alone after a few tries a minute rather than reloaded in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  static gint64 window_start = 0;
  static int in_window = 0;
  const gint64 now = g_get_monotonic_time();
  if (now - window_start > 60 * G_USEC_PER_SEC) {
    window_start = now;
    in_window = 0;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
  if (++in_window > 3) {
    ZLOG_ERROR(kTarget, "web process {} again; not loading the page a {}th time this minute", why, in_window);
    return;
  }
  ZLOG_WARN(kTarget, "web process {}; loading the page again", why);
  webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
}

// A per-user directory of the app; without any home at all (no HOME, no
// password entry) the system's temporary directory stands in, as GLib did.
std::string app_dir(const Result<std::filesystem::path>& dir) {
  return dir.ok() ? dir->string() : (paths::system_temp_dir() / std::string(identity::kBundleId)).string();
}

void paint_window_background(GtkWidget* win, const std::string& colour) {
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + colour + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

}  // namespace

void create_main_window(GtkShell* shell) {
  const WindowConfig& wc = shell->ctx()->manifest.windows.front();
  std::string data = app_dir(paths::app_local_data_dir()) + "/webview";
  std::string cache = app_dir(paths::app_cache_dir());
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());
  webkit_web_context_register_uri_scheme(wctx, std::string(kScheme).c_str(), on_scheme_request, shell, nullptr);
  const bool automated = accept_automation(wctx, shell->launch, [shell]() -> WebKitWebView* {
    WebViewEntry* e = shell->find_label(identity::kMainWindowLabel);
    return e ? e->view : nullptr;
  });
  if (shell->observer) shell->observer->on_context_created(wctx);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"zorv://localhost/*", nullptr};
  std::string script = bridge_user_script(bridge_token());
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  // A session may only drive a view made for it (a construct-only property),
  // so under automation the one main view is made that way; nothing else differs.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                            "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("ZORVVPN_DEVTOOLS") != nullptr);
  // The page is one small window that mostly stands still. Composited with
  // GL it costs the web process about 190 MB more where there is no GPU
  // (Mesa's software GL keeps its buffers in process memory) and shows
  // nothing a person would see; drawn without compositing it is a third of
  // that. WebKit's own switch still forces compositing for whoever needs it.
  if (!std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Until the web process has drawn the page, the view shows its background
  // colour and the window behind it the same: no light frame at start-up.
  GdkRGBA background{};
  if (gdk_rgba_parse(&background, wc.background.c_str())) {
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  }

  GtkWidget* win = gtk_application_window_new(shell->app);
  paint_window_background(win, wc.background);
  gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
  GdkGeometry geo{};
  geo.min_width = wc.min_width;
  geo.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  if (shell->ctx()->icon) gtk_window_set_icon(GTK_WINDOW(win), shell->ctx()->icon);
  gtk_container_add(GTK_CONTAINER(win), view);

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), shell);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  shell->views.push_back({shell->next_view_id++, WEBKIT_WEB_VIEW(view), GTK_WINDOW(win), wc.label});
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(kStartUrl).c_str());
  gtk_widget_show_all(win);
  g_object_unref(wctx);
}

}  // namespace zorv::shell
