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
#include "shell/gobject_ref.h"
#include "shell/shell_gtk.h"
#include "shell/window_observer_gtk.h"

namespace zorv::shell {

namespace {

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

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// A per-user directory of the app; without any home at all (no HOME, no
// password entry) the system's temporary directory stands in, as GLib did.
std::string app_dir(const Result<std::filesystem::path>& dir) {
  return dir.ok() ? dir->string() : (paths::system_temp_dir() / std::string(identity::kBundleId)).string();
}

void paint_window_background(GtkWidget* win, const std::string& colour) {
  auto css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  std::string rule = "window { background-color: " + colour + "; }";
  if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

}  // namespace

template <>
struct RefOps<WebKitUserScript> {
  static void ref(WebKitUserScript* p) { webkit_user_script_ref(p); }
  static void unref(WebKitUserScript* p) { webkit_user_script_unref(p); }
};

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->exiting_) return FALSE;
  // The page decides: hide to the tray or exit.
  ZLOG_DEBUG(kTarget, "close of the main window intercepted; asking the page");
  shell->emit(identity::kCloseRequestedEvent, "null");
  return TRUE;
}

// The main frame must never leave the embedded page: when it starts loading
// anything else, the load is stopped and the page is loaded again.
void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer self) {
  if (ev == WEBKIT_LOAD_FINISHED) {
    auto* shell = static_cast<GtkShell*>(self);
    // After the frame that shows the loaded page: below the redraw's priority.
    if (!shell->set_up_)
      g_idle_add_full(
          G_PRIORITY_LOW,
          [](gpointer s) -> gboolean {
            static_cast<GtkShell*>(s)->setup_hook();
            return G_SOURCE_REMOVE;
          },
          shell, nullptr);
    if (shell->observer_)
      if (View* e = shell->find_view(view)) shell->observer_->on_load_finished(view, e->window);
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

// A web process that crashed (or was ended for its memory) leaves a blank
// window whose page timers no longer run, while the engine and the tray go
// on. Loading the page again brings the screen back; it reads the connection
// from the native side as on any start. A page that keeps crashing is left
// alone after a few tries a minute rather than reloaded in a loop.
void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* shell = static_cast<GtkShell*>(self);
  const gint64 now = g_get_monotonic_time();
  if (now - shell->reload_minute_start_ > 60 * G_USEC_PER_SEC) {
    shell->reload_minute_start_ = now;
    shell->reloads_this_minute_ = 0;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
  if (++shell->reloads_this_minute_ > 3) {
    ZLOG_ERROR(kTarget, "web process {} again; not loading the page a {}th time this minute", why,
               shell->reloads_this_minute_);
    return;
  }
  ZLOG_WARN(kTarget, "web process {}; loading the page again", why);
  webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
}

void GtkShell::create_main_window() {
  const WindowConfig& wc = manifest_.windows.front();
  GtkWidget* win = gtk_application_window_new(app_.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), this);
  paint_window_background(win, wc.background);
  gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
  GdkGeometry geo{};
  geo.min_width = wc.min_width;
  geo.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  if (icon_) gtk_window_set_icon(GTK_WINDOW(win), icon_.get());
  // The window is on screen, in the page's colour, before the web view is
  // made and long before the web process has drawn anything: the X server
  // itself fills it with its background when it is mapped, so no frame waits
  // for this thread.
  GdkRGBA background{};
  const bool has_background = gdk_rgba_parse(&background, wc.background.c_str());
  gtk_widget_realize(win);
  if (has_background) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(win), &background);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_widget_show(win);
  gdk_display_flush(gtk_widget_get_display(win));

  std::string data = app_dir(paths::app_local_data_dir()) + "/webview";
  std::string cache = app_dir(paths::app_cache_dir());
  auto dm = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  // The page's code runs in the interpreter: the JIT's code and compiler
  // pages cost its web process about 16 MB on the home screen, and a page
  // that mostly stands still gains nothing from them. The web processes
  // inherit this; JSC_useJIT=true set from outside keeps the JIT.
  g_setenv("JSC_useJIT", "false", FALSE);
  auto wctx = GRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(dm.get()));
  // One page from the app's own scheme, served uncached and never navigated
  // away from: no memory cache of past resources, no back-forward cache.
  webkit_web_context_set_cache_model(wctx.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx.get());
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());
  webkit_web_context_register_uri_scheme(wctx.get(), std::string(kScheme).c_str(), on_scheme_request, this, nullptr);
  const bool automated = accept_automation(wctx.get(), launch_, [this]() -> WebKitWebView* {
    View* e = find_label(identity::kMainWindowLabel);
    return e ? e->view : nullptr;
  });
  if (observer_) observer_->on_context_created(wctx.get());

  auto ucm = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const char* allow[] = {"zorv://localhost/*", nullptr};
  std::string script = bridge_user_script(bridge_token());
  auto us = GRef<WebKitUserScript>::adopt(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow,
                                                                 nullptr));
  webkit_user_content_manager_add_script(ucm.get(), us.get());

  // A session may only drive a view made for it (a construct-only property),
  // so under automation the one main view is made that way; nothing else differs.
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx.get(), "user-content-manager", ucm.get(),
                              "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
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
  if (has_background) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);

  gtk_container_add(GTK_CONTAINER(win), view);
  // The window was mapped without a child, so it chose no focus then; the
  // keyboard goes to the page, as it would had the view been there.
  gtk_widget_grab_focus(view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  views_.push_back({next_view_id_++, WEBKIT_WEB_VIEW(view), GTK_WINDOW(win), wc.label});
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(kStartUrl).c_str());
  gtk_widget_show_all(win);
}

}  // namespace zorv::shell
