// The desktop shell on GTK 3 + WebKitGTK: the application object and its
// single-instance guard, the window "main" with its web view, the custom scheme
// that serves the embedded page and carries command calls, events to the page,
// the interception of the window's close and the exit path.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zorv/assets.h>

#include "dispatch/dispatcher.h"
#include "base/identity.h"
#include "shell/acl.h"
#include "shell/bridge.h"
#include "shell/icon.h"
#include "shell/main_loop.h"
#include "shell/manifest.h"
#include "shell/run.h"
#include "shell/serve.h"
#include "shell/test_hooks_gtk.h"
#include "tray/tray_gtk.h"
#include "shell/updater.h"
#include "base/log.h"
#include "base/text.h"

namespace zorv::shell {

namespace {

constexpr std::string_view kTarget = "zorvvpn_lib::shell";

struct AppContext {
  Manifest manifest;
  PackageInfo package;
  std::unique_ptr<AssetServer> assets;
  GdkPixbuf* icon = nullptr;
};

struct WebViewEntry {
  int id;
  WebKitWebView* view;
  GtkWindow* window;
  std::string label;
};

class GtkShell;
GtkShell* g_shell = nullptr;

class GtkShell final : public dispatch::Shell {
 public:
  GtkShell(AppContext* ctx, const dispatch::CommandTable& commands, Lifecycle& lifecycle)
      : commands(commands), lifecycle(lifecycle), ctx_(ctx) {}

  AppContext* ctx() { return ctx_; }
  const dispatch::CommandTable& commands;
  Lifecycle& lifecycle;
  GtkApplication* app = nullptr;
  int exit_code = 0;
  bool exiting = false;
  bool restart_after_exit = false;
  std::vector<WebViewEntry> views;
  int next_view_id = 1;

  WebViewEntry* find_label(std::string_view label) {
    for (auto& v : views)
      if (v.label == label) return &v;
    return nullptr;
  }
  WebViewEntry* find_view(WebKitWebView* view) {
    for (auto& v : views)
      if (v.view == view) return &v;
    return nullptr;
  }
  WebViewEntry* find_id(int id) {
    for (auto& v : views)
      if (v.id == id) return &v;
    return nullptr;
  }

  void show_main_window() override {
    post_main([this] { show_main_now(); });
  }
  void show_main_now() {
    WebViewEntry* e = find_label(identity::kMainWindowLabel);
    if (!e) return;
    gtk_window_deiconify(e->window);
    gtk_widget_show(GTK_WIDGET(e->window));
    gtk_window_present(e->window);
  }
  void hide_window_of(int webview_id) override {
    post_main([this, webview_id] {
      if (WebViewEntry* e = find_id(webview_id)) gtk_widget_hide(GTK_WIDGET(e->window));
    });
  }
  void request_exit(int code) override {
    post_main([this, code] { exit_now(code); });
  }
  // Every exit comes here: the engine is stopped to completion first, and its
  // failure never keeps the process alive.
  void exit_now(int code) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    ZLOG_INFO(kTarget, "exit requested (code {}), stopping the engine", code);
    lifecycle.stop_before_exit();
    g_application_quit(G_APPLICATION(app));
  }
  void emit(std::string_view event, const std::string& payload_json) override {
    std::string script = emit_script(event, payload_json);
    post_main([this, script] {
      for (auto& v : views)
        webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  AppContext* ctx_;
};

// ---------------------------------------------------------------- serving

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

void finish_json(WebKitURISchemeRequest* req, const dispatch::Reply& reply) {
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

// nullopt: the call answers later through `later`, from any thread.
std::optional<dispatch::Reply> handle_plugin(GtkShell* shell, WebViewEntry* entry, const std::string& name, const Json& args,
                                        std::function<void(dispatch::Reply)> later);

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
    finish_json(req, dispatch::reply_err(too_large ? "command arguments too large (limit " +
                                                    std::to_string(kMaxBodyBytes / (1024 * 1024)) + " MiB)"
                                              : std::string("command arguments could not be read")));
    return;
  }
  Json args = Json::object();
  if (!body->empty()) {
    auto parsed = parse_strict(*body);
    if (!parsed.ok() || !parsed->is_object()) {
      finish_json(req, dispatch::reply_err("malformed command arguments: " +
                                      (parsed.ok() ? std::string("expected a JSON object")
                                                   : parsed.error().outermost())));
      return;
    }
    args = std::move(parsed).value();
  }
  if (name.rfind("plugin:", 0) == 0) {
    CallOrigin o{entry->label, true};
    if (!check_plugin_command(name, o).allowed) {
      finish_json(req, dispatch::reply_err(acl_refusal_text(name)));
      return;
    }
    g_object_ref(req);
    auto later = [req](dispatch::Reply r) {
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
  dispatch::Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.shell = shell;
  inv.webview_id = entry->id;
  inv.resolve = [req, name](dispatch::Reply r) {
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
  if (!shell->commands.dispatch(std::move(inv))) {
    finish_json(req, dispatch::reply_err(dispatch::not_found_text(name)));
    g_object_unref(req);
  }
}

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

// ---------------------------------------------------------------- plug-ins

// Updates found by "check", kept for the "download_and_install" that follows.
struct PendingUpdate {
  updater::Updater up;
  updater::Update update;
};
std::mutex g_updates_mu;
std::map<int, PendingUpdate> g_updates;
int g_next_rid = 1;

// The updater's calls do network work: they run on their own thread and answer
// through `later`, so the event loop never waits for them.
void handle_updater_plugin(GtkShell* shell, const std::string& name, const Json& args,
                           std::function<void(dispatch::Reply)> later) {
  if (name == "plugin:updater|check") {
    updater::Options opts;
    if (auto t = args.find("timeout"); t != args.end() && t->is_number() && t->get<double>() > 0)
      opts.timeout = std::chrono::milliseconds(static_cast<int64_t>(t->get<double>()));
    if (auto h = args.find("headers"); h != args.end() && h->is_array())
      for (const auto& pair : *h)
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
          opts.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    auto it = shell->ctx()->manifest.plugins.find("updater");
    Json settings = it != shell->ctx()->manifest.plugins.end() ? *it : Json();
    std::thread([settings = std::move(settings), opts = std::move(opts), later = std::move(later)]() mutable {
      auto up = updater::Updater::build(settings, std::move(opts));
      if (!up) return later(dispatch::reply_err(up.error()));
      auto found = up->check();
      if (!found) return later(dispatch::reply_err(found.error()));
      if (!*found) return later(dispatch::reply_null());
      const updater::Update& u = **found;
      Json answer{{"rid", 0}, {"version", u.version}, {"currentVersion", u.current_version}, {"body", u.notes}};
      {
        std::lock_guard lk(g_updates_mu);
        int rid = g_next_rid++;
        answer["rid"] = rid;
        g_updates.insert_or_assign(rid, PendingUpdate{std::move(up).value(), u});
      }
      later(dispatch::reply_ok(answer));
    }).detach();
    return;
  }
  // download_and_install: the update that a check above found.
  std::optional<PendingUpdate> pending;
  if (auto r = args.find("rid"); r != args.end() && r->is_number_integer()) {
    std::lock_guard lk(g_updates_mu);
    auto it = g_updates.find(r->get<int>());
    if (it != g_updates.end()) pending = it->second;
  }
  if (!pending) return later(dispatch::reply_err("resource id is invalid"));
  std::thread([shell, p = std::move(*pending), later = std::move(later)] {
    constexpr std::string_view kEvent = "updater-progress";
    updater::Progress progress;
    progress.started = [shell, kEvent](std::optional<uint64_t> len) {
      Json data{{"contentLength", len ? Json(*len) : Json()}};
      shell->emit(kEvent, dump(Json{{"event", "Started"}, {"data", data}}));
    };
    progress.chunk = [shell, kEvent](uint64_t n) {
      shell->emit(kEvent, dump(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}));
    };
    progress.finished = [shell, kEvent] { shell->emit(kEvent, dump(Json{{"event", "Finished"}})); };
    auto done = p.up.download_and_install(p.update, progress);
    later(done ? dispatch::reply_null() : dispatch::reply_err(done.error()));
  }).detach();
}

std::optional<dispatch::Reply> handle_plugin(GtkShell* shell, WebViewEntry* entry, const std::string& name, const Json& args,
                                        std::function<void(dispatch::Reply)> later) {
  if (name == "plugin:updater|check" || name == "plugin:updater|download_and_install") {
    handle_updater_plugin(shell, name, args, std::move(later));
    return std::nullopt;
  }
  auto str = [&](const char* key) -> std::string {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    static std::atomic<int> next{1};
    return dispatch::reply_ok(Json(next++));
  }
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    auto payload = args.contains("payload") ? args["payload"] : Json();
    shell->emit(str("event"), dump(payload));
    return dispatch::reply_null();
  }
  if (name == "plugin:shell|open") {
    std::string url = str("path");
    // Only web addresses go to the desktop browser; a file path or another
    // scheme could start a local program.
    if (!glob_match("https://**", url) || !text::is_https_url_with_host(url) || text::contains_ws(url))
      return dispatch::reply_err("Scoped command argument at position 0 was found, but failed regex matching");
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "open failed";
      if (err) g_error_free(err);
      return dispatch::reply_err(msg);
    }
    return dispatch::reply_null();
  }
  if (name == "plugin:process|exit") {
    int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    shell->request_exit(code);
    return dispatch::reply_null();
  }
  if (name == "plugin:process|restart") {
    shell->restart_after_exit = true;
    shell->request_exit(0);
    return dispatch::reply_null();
  }
  const AppContext* ctx = shell->ctx();
  if (name == "plugin:app|name") return dispatch::reply_ok(Json(ctx->manifest.product_name));
  if (name == "plugin:app|version") return dispatch::reply_ok(Json(ctx->manifest.version));
  if (name == "plugin:app|identifier") return dispatch::reply_ok(Json(ctx->manifest.identifier));
  if (name == "plugin:app|shell_version") return dispatch::reply_ok(Json(std::string("zorv-shell-1")));
  if (name == "plugin:app|bundle_type") return dispatch::reply_null();
  GtkWindow* w = entry->window;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  if (name == "plugin:window|title") return dispatch::reply_ok(Json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")));
  if (name == "plugin:window|is_visible") return dispatch::reply_ok(Json(bool(gtk_widget_get_visible(GTK_WIDGET(w)))));
  if (name == "plugin:window|is_focused") return dispatch::reply_ok(Json(bool(gtk_window_is_active(w))));
  if (name == "plugin:window|is_maximized") return dispatch::reply_ok(Json(bool(st & GDK_WINDOW_STATE_MAXIMIZED)));
  if (name == "plugin:window|is_minimized") return dispatch::reply_ok(Json(bool(st & GDK_WINDOW_STATE_ICONIFIED)));
  if (name == "plugin:window|is_fullscreen") return dispatch::reply_ok(Json(bool(st & GDK_WINDOW_STATE_FULLSCREEN)));
  if (name == "plugin:window|is_resizable") return dispatch::reply_ok(Json(bool(gtk_window_get_resizable(w))));
  if (name == "plugin:window|is_decorated") return dispatch::reply_ok(Json(bool(gtk_window_get_decorated(w))));
  if (name == "plugin:window|is_closable" || name == "plugin:window|is_maximizable" ||
      name == "plugin:window|is_minimizable" || name == "plugin:window|is_enabled")
    return dispatch::reply_ok(Json(true));
  if (name == "plugin:window|is_always_on_top") return dispatch::reply_ok(Json(false));
  if (name == "plugin:window|scale_factor") return dispatch::reply_ok(Json(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
  if (name == "plugin:window|inner_size" || name == "plugin:window|outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return dispatch::reply_ok(Json{{"height", height * s}, {"width", width * s}});
  }
  if (name == "plugin:window|internal_toggle_maximize") {
    if (st & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    return dispatch::reply_null();
  }
  if (name == "plugin:window|theme") return dispatch::reply_ok(Json(std::string("dark")));
  return dispatch::reply_err("Command " + name + " is not available on this platform");
}

// ---------------------------------------------------------------- window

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
    bool https = u.substr(0, 8) == "https://";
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
    auto& h = test_hooks::hooks();
    if (h.on_load_finished) {
      auto* shell = static_cast<GtkShell*>(data);
      if (WebViewEntry* e = shell->find_view(view)) h.on_load_finished(view, e->window);
    }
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

std::string local_data_dir() {
  return std::string(g_get_user_data_dir()) + "/" + std::string(identity::kBundleId);
}

void create_main_window(GtkShell* shell) {
  const WindowConfig& wc = shell->ctx()->manifest.windows.front();
  std::string data = local_data_dir() + "/webview";
  std::string cache = std::string(g_get_user_cache_dir()) + "/" + std::string(identity::kBundleId);
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kScheme).c_str());
  webkit_web_context_register_uri_scheme(wctx, std::string(kScheme).c_str(), on_scheme_request, shell, nullptr);
  if (test_hooks::hooks().on_context_created) test_hooks::hooks().on_context_created(wctx);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"zorv://localhost/*", nullptr};
  std::string script = bridge_user_script(bridge_token());
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("ZORVVPN_DEVTOOLS") != nullptr);

  GtkWidget* win = gtk_application_window_new(shell->app);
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

  shell->views.push_back({shell->next_view_id++, WEBKIT_WEB_VIEW(view), GTK_WINDOW(win), wc.label});
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(kStartUrl).c_str());
  gtk_widget_show_all(win);
  g_object_unref(wctx);
}

// Setup hook: rule-set directory, background crash recovery, tray.
void setup_hook(GtkShell* shell) {
  shell->lifecycle.on_setup();
  // The tray icon "main-tray" with the menu and tooltip of the stored state
  // (a push may have come first). A desktop without the indicator library
  // gets no tray; the window and everything else work as before.
  tray::create_tray_icon(*shell, shell->ctx()->icon);
}

void on_startup(GApplication* app, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // Only the primary instance gets here; it lives on with the window hidden
  // (the tray brings it back), so hiding must not end it.
  g_application_hold(app);
  create_main_window(shell);
  setup_hook(shell);
}

// A second launch lands here in the running instance: bring the window back.
void on_activate(GApplication*, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  static bool first = true;
  if (first) {
    first = false;
    return;
  }
  ZLOG_INFO(kTarget, "second launch: showing the main window");
  shell->show_main_now();
}

// GLib, GTK and WebKit messages go to the same logger, under their domain.
GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib", message;
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value)
      domain = text::to_lower_ascii(static_cast<const char*>(fields[i].value));
    else if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value)
      message = static_cast<const char*>(fields[i].value);
  }
  log::Level l = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))  ? log::Level::Error
                 : (level & G_LOG_LEVEL_WARNING)                      ? log::Level::Warn
                 : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? log::Level::Info
                                                                      : log::Level::Debug;
  for (auto& c : domain)
    if (c == '-') c = '_';
  ZLOG(l, domain, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

// ---------------------------------------------------------------- start-up

AppContext* build_context() {
  auto* ctx = new AppContext();
  ctx->manifest = build_manifest();
  ctx->package = build_package_info();
  std::vector<AssetRef> table;
  for (const auto& e : assets::table()) table.push_back({e.key, e.brotli});
  if (table.empty()) throw std::runtime_error("embedded asset table is empty");
  std::vector<std::string> hashes;
  for (auto h : assets::global_script_hashes()) hashes.emplace_back(h);
  ctx->assets = std::make_unique<AssetServer>(std::move(table), ctx->manifest.csp, std::move(hashes));
  return ctx;
}

void* context_thread(void* out) {
  try {
    *static_cast<AppContext**>(out) = build_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the creation of the generated application context broke off: %s\n", e.what());
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

namespace test_hooks {
Hooks& hooks() {
  static Hooks h;
  return h;
}
}  // namespace test_hooks

void run(const dispatch::CommandTable& commands, Lifecycle& lifecycle) {
  if (auto st = log::init(); !st.ok()) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", st.error().full().c_str());
    std::exit(101);
  }
  g_log_set_writer_func(glib_writer, nullptr, nullptr);

  AppContext* ctx = nullptr;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t th;
  if (int rc = pthread_create(&th, &attr, context_thread, &ctx); rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_setname_np(th, "gen-app-context");
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);

  if (auto line = apply_download_base_to_updater(ctx->manifest.plugins, lifecycle.client_config()))
    ZLOG_INFO(identity::kLogTarget, "{}", *line);

  gtk_init(nullptr, nullptr);
  const auto& px = default_window_icon();
  GBytes* icon_bytes = g_bytes_new_static(px.data(), px.size());
  ctx->icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4);
  g_bytes_unref(icon_bytes);

  auto* shell = new GtkShell(ctx, commands, lifecycle);
  g_shell = shell;
  shell->app = gtk_application_new(std::string(identity::kBundleId).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (!shell->app) {
    std::fprintf(stderr, "启动 zorvVpn 失败: cannot create the application\n");
    std::exit(101);
  }
  g_signal_connect(shell->app, "startup", G_CALLBACK(on_startup), shell);
  g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), shell);
  int status = g_application_run(G_APPLICATION(shell->app), 0, nullptr);
  if (status == 0) status = shell->exit_code;
  if (shell->restart_after_exit) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = 0;
      char* argv[] = {self, nullptr};
      execv(self, argv);
    }
  }
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace zorv::shell
