// The web-view module: the web context, the main window's web view on the
// embedded page, the navigation rules that keep the page in place, the custom
// scheme "zorv" and a crashed web process's reload. The shell opens it once
// its window is on the way to the screen (webview.h says why); everything it
// needs of the application comes through the host.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/identity.h"
#include "shell/automation_webkit.h"
#include "shell/bridge.h"
#include "shell/gobject_ref.h"
#include "shell/webkit_log.h"
#include "shell/webview.h"
#include "shell/window_observer_gtk.h"

namespace zorv::shell {

inline constexpr std::string_view kWebTarget = "zorvvpn_lib::shell";

template <>
struct RefOps<WebKitUserScript> {
  static void ref(WebKitUserScript* p) { webkit_user_script_ref(p); }
  static void unref(WebKitUserScript* p) { webkit_user_script_unref(p); }
};

namespace {

std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

std::optional<std::string_view> maybe(const char* s) { return s ? std::optional<std::string_view>(s) : std::nullopt; }

void finish(WebKitURISchemeRequest* req, PageAnswer a) {
  auto* owned = new std::string(std::move(a.body));
  auto bytes = GRef<GBytes>::adopt(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto resp = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(a.status), a.reason.c_str());
  webkit_uri_scheme_response_set_content_type(resp.get(), a.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (a.csp) soup_message_headers_append(headers, "Content-Security-Policy", a.csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

class Views final : public WebViews {
 public:
  explicit Views(WebViewHost& host) : host_(host) {}

  void add_main_view(const MainViewSetup& setup) override;

  void evaluate(const std::string& script) override {
    for (auto& v : views_)
      webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  struct View {
    int id;
    WebKitWebView* view;  // owned by its window
    GtkWindow* window;
  };

  View* find(WebKitWebView* view) {
    for (auto& v : views_)
      if (v.view == view) return &v;
    return nullptr;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);

  WebViewHost& host_;
  std::vector<View> views_;
  WindowObserver* observer_ = nullptr;
  // Reloads of the page after its web process ended, within the current minute.
  gint64 reload_minute_start_ = 0;
  int reloads_this_minute_ = 0;
};

gboolean Views::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    std::string_view u = uri ? uri : "";
    if (!static_cast<Views*>(self)->host_.may_navigate(u)) {
      WKLOG_WARN(kWebTarget, "blocked navigation to {}", u);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// The main frame must never leave the embedded page: when it starts loading
// anything else, the load is stopped and the page is loaded again.
void Views::on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer self) {
  auto* views = static_cast<Views*>(self);
  static constexpr const char* kEvents[] = {"started", "redirected", "committed", "finished"};
  WKLOG_DEBUG(kWebTarget, "main frame load {}", kEvents[ev <= WEBKIT_LOAD_FINISHED ? ev : 0]);
  if (ev == WEBKIT_LOAD_FINISHED) {
    View* e = views->find(view);
    if (!e) return;
    views->host_.page_loaded(e->id);
    if (views->observer_) views->observer_->on_load_finished(view, e->window);
    return;
  }
  if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string_view u = uri ? uri : "";
  if (u.substr(0, kStartUrl.size()) != kStartUrl) {
    WKLOG_WARN(kWebTarget, "main frame tried to leave the app's page for {}", u);
    webkit_web_view_stop_loading(view);
    webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
  }
}

// A web process that crashed (or was ended for its memory) leaves a blank
// window whose page timers no longer run, while the engine and the tray go
// on. Loading the page again brings the screen back; it reads the connection
// from the native side as on any start. A page that keeps crashing is left
// alone after a few tries a minute rather than reloaded in a loop.
void Views::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* views = static_cast<Views*>(self);
  const gint64 now = g_get_monotonic_time();
  if (now - views->reload_minute_start_ > 60 * G_USEC_PER_SEC) {
    views->reload_minute_start_ = now;
    views->reloads_this_minute_ = 0;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit";
  if (++views->reloads_this_minute_ > 3) {
    WKLOG_ERROR(kWebTarget, "web process {} again; not loading the page a {}th time this minute", why,
                views->reloads_this_minute_);
    return;
  }
  WKLOG_WARN(kWebTarget, "web process {}; loading the page again", why);
  webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
}

// What the request shows of where it comes from goes to the host, which
// serves the page or admits and runs a command call.
void Views::on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
  auto* views = static_cast<Views*>(self);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  View* entry = view ? views->find(view) : nullptr;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  auto body = GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(req));
  PageRequest r;
  r.uri = uri ? uri : "";
  r.path = path ? path : "/";
  r.view_id = entry ? entry->id : 0;
  r.source.our_view = entry != nullptr;
  r.source.token = header(headers, std::string(kTokenHeader).c_str());
  r.source.origin = header(headers, "Origin");
  r.source.page = maybe(view ? webkit_web_view_get_uri(view) : nullptr);
  r.source.method = maybe(webkit_uri_scheme_request_get_http_method(req));
  r.read_body = [&body](char* buf, size_t cap) -> std::ptrdiff_t {
    return body ? g_input_stream_read(body.get(), buf, cap, nullptr, nullptr) : 0;
  };
  // The request is let go on the main thread only: the host answers there.
  views->host_.page_request(
      r, [held = GRef<WebKitURISchemeRequest>::share(req)](PageAnswer a) { finish(held.get(), std::move(a)); });
}

void Views::add_main_view(const MainViewSetup& setup) {
  observer_ = setup.observer;
  auto dm = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", setup.data_dir.c_str(), "base-cache-directory", setup.cache_dir.c_str(), nullptr));
  // The home screen of our page needs about 40 MB of the web process; left
  // alone, the process keeps what the start-up needed far above that. Past
  // the limit it releases caches and collects garbage; it is never killed.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, 64);
  webkit_memory_pressure_settings_set_poll_interval(pressure, 10);
  auto wctx = GRef<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(g_object_new(
      WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dm.get(), "memory-pressure-settings", pressure, nullptr)));
  webkit_memory_pressure_settings_free(pressure);
  // One page from the app's own scheme, served uncached and never navigated
  // away from: no memory cache of past resources, no back-forward cache.
  webkit_web_context_set_cache_model(wctx.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx.get());
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());
  webkit_web_context_register_uri_scheme(wctx.get(), std::string(kScheme).c_str(), on_scheme_request, this, nullptr);
  LaunchOptions launch;
  launch.automation = setup.automation;
  const int main_id = setup.view_id;
  const bool automated = accept_automation(wctx.get(), launch, [this, main_id]() -> WebKitWebView* {
    for (auto& v : views_)
      if (v.id == main_id) return v.view;
    return nullptr;
  });
  if (observer_) observer_->on_context_created(wctx.get());

  auto ucm = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const char* allow[] = {"zorv://localhost/*", nullptr};
  auto us = GRef<WebKitUserScript>::adopt(
      webkit_user_script_new(setup.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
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
  webkit_settings_set_enable_developer_extras(settings, setup.devtools);
  // The page is one small window that mostly stands still. Composited with
  // GL it costs the web process about 190 MB more where there is no GPU
  // (Mesa's software GL keeps its buffers in process memory) and shows
  // nothing a person would see; drawn without compositing it is a third of
  // that. WebKit's own switch still forces compositing for whoever needs it.
  if (!compositing_forced())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Until the web process has drawn the page, the view shows its background
  // colour and the window behind it the same: no light frame at start-up.
  if (setup.background) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &*setup.background);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  views_.push_back({setup.view_id, WEBKIT_WEB_VIEW(view), setup.window});
  // The load starts the web process, which then needs a few tenths of a
  // second of its own; putting the view into the window (its realisation)
  // runs beside that start rather than before it.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(kStartUrl).c_str());
  gtk_container_add(GTK_CONTAINER(setup.window), view);
  // The window was mapped without a child, so it chose no focus then; the
  // keyboard goes to the page, as it would had the view been there.
  gtk_widget_grab_focus(view);
  gtk_widget_show_all(GTK_WIDGET(setup.window));
}

}  // namespace

}  // namespace zorv::shell

// The module's one entry point (webview.h: kWebViewEntry, OpenWebViewsFn).
extern "C" __attribute__((visibility("default"))) zorv::shell::WebViews* zorv_open_web_views(
    zorv::shell::WebViewHost* host) {
  zorv::shell::webkit_log::host() = host;
  return new zorv::shell::Views(*host);
}
