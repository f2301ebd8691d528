#include "shell/plugins_gtk.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/text.h"
#include "shell/acl.h"
#include "updater/updater.h"

namespace zorv::shell {

namespace {

// Updates found by "check", kept for the "download_and_install" that follows.
struct PendingUpdate {
  updater::Updater up;
  updater::Update update;
};
std::mutex g_updates_mu;
std::map<int, PendingUpdate> g_updates;
int g_next_rid = 1;

std::string arg_str(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

GdkWindowState window_state(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw ? gdk_window_get_state(gw) : GdkWindowState(0);
}

}  // namespace

std::optional<app::Reply> plugin_updater_check(PluginCall& call) {
  const Json& args = call.args;
  updater::Options opts;
  if (auto t = args.find("timeout"); t != args.end() && t->is_number() && t->get<double>() > 0)
    opts.timeout = std::chrono::milliseconds(static_cast<int64_t>(t->get<double>()));
  if (auto h = args.find("headers"); h != args.end() && h->is_array())
    for (const auto& pair : *h)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        opts.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  const Json& plugins = call.shell->ctx()->manifest.plugins;
  auto it = plugins.find("updater");
  Json settings = it != plugins.end() ? *it : Json();
  std::thread([settings = std::move(settings), opts = std::move(opts), later = std::move(call.later)]() mutable {
    auto up = updater::Updater::build(settings, std::move(opts));
    if (!up) return later(app::reply_err(up.error()));
    auto found = up->check();
    if (!found) return later(app::reply_err(found.error()));
    if (!*found) return later(app::reply_null());
    const updater::Update& u = **found;
    Json answer{{"rid", 0}, {"version", u.version}, {"currentVersion", u.current_version}, {"body", u.notes}};
    {
      std::lock_guard lk(g_updates_mu);
      int rid = g_next_rid++;
      answer["rid"] = rid;
      g_updates.insert_or_assign(rid, PendingUpdate{std::move(up).value(), u});
    }
    later(app::reply_ok(answer));
  }).detach();
  return std::nullopt;
}

std::optional<app::Reply> plugin_updater_download_and_install(PluginCall& call) {
  std::optional<PendingUpdate> pending;
  if (auto r = call.args.find("rid"); r != call.args.end() && r->is_number_integer()) {
    std::lock_guard lk(g_updates_mu);
    auto it = g_updates.find(r->get<int>());
    if (it != g_updates.end()) pending = it->second;
  }
  if (!pending) {
    call.later(app::reply_err("resource id is invalid"));
    return std::nullopt;
  }
  std::thread([shell = call.shell, p = std::move(*pending), later = std::move(call.later)] {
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
    later(done ? app::reply_null() : app::reply_err(done.error()));
  }).detach();
  return std::nullopt;
}

std::optional<app::Reply> plugin_event_listen(PluginCall&) {
  static std::atomic<int> next{1};
  return app::reply_ok(Json(next++));
}

std::optional<app::Reply> plugin_event_emit(PluginCall& call) {
  auto payload = call.args.contains("payload") ? call.args["payload"] : Json();
  call.shell->emit(arg_str(call.args, "event"), dump(payload));
  return app::reply_null();
}

std::optional<app::Reply> plugin_shell_open(PluginCall& call) {
  std::string url = arg_str(call.args, "path");
  // Only web addresses go to the desktop browser; a file path or another
  // scheme could start a local program.
  if (!glob_match("https://**", url) || !text::is_https_url_with_host(url) || text::contains_ws(url))
    return app::reply_err("Scoped command argument at position 0 was found, but failed regex matching");
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string msg = err ? err->message : "open failed";
    if (err) g_error_free(err);
    return app::reply_err(msg);
  }
  return app::reply_null();
}

std::optional<app::Reply> plugin_process_exit(PluginCall& call) {
  const Json& args = call.args;
  int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
  call.shell->request_exit(code);
  return app::reply_null();
}

std::optional<app::Reply> plugin_process_restart(PluginCall& call) {
  call.shell->restart_after_exit = true;
  call.shell->request_exit(0);
  return app::reply_null();
}

std::optional<app::Reply> plugin_app_name(PluginCall& call) {
  return app::reply_ok(Json(call.shell->ctx()->manifest.product_name));
}
std::optional<app::Reply> plugin_app_version(PluginCall& call) {
  return app::reply_ok(Json(call.shell->ctx()->manifest.version));
}
std::optional<app::Reply> plugin_app_identifier(PluginCall& call) {
  return app::reply_ok(Json(call.shell->ctx()->manifest.identifier));
}
std::optional<app::Reply> plugin_app_shell_version(PluginCall&) {
  return app::reply_ok(Json(std::string("zorv-shell-1")));
}
std::optional<app::Reply> plugin_app_bundle_type(PluginCall&) { return app::reply_null(); }

std::optional<app::Reply> plugin_window_title(PluginCall& call) {
  GtkWindow* w = call.entry->window;
  return app::reply_ok(Json(std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "")));
}
std::optional<app::Reply> plugin_window_is_visible(PluginCall& call) {
  return app::reply_ok(Json(bool(gtk_widget_get_visible(GTK_WIDGET(call.entry->window)))));
}
std::optional<app::Reply> plugin_window_is_focused(PluginCall& call) {
  return app::reply_ok(Json(bool(gtk_window_is_active(call.entry->window))));
}
std::optional<app::Reply> plugin_window_is_maximized(PluginCall& call) {
  return app::reply_ok(Json(bool(window_state(call.entry->window) & GDK_WINDOW_STATE_MAXIMIZED)));
}
std::optional<app::Reply> plugin_window_is_minimized(PluginCall& call) {
  return app::reply_ok(Json(bool(window_state(call.entry->window) & GDK_WINDOW_STATE_ICONIFIED)));
}
std::optional<app::Reply> plugin_window_is_fullscreen(PluginCall& call) {
  return app::reply_ok(Json(bool(window_state(call.entry->window) & GDK_WINDOW_STATE_FULLSCREEN)));
}
std::optional<app::Reply> plugin_window_is_resizable(PluginCall& call) {
  return app::reply_ok(Json(bool(gtk_window_get_resizable(call.entry->window))));
}
std::optional<app::Reply> plugin_window_is_decorated(PluginCall& call) {
  return app::reply_ok(Json(bool(gtk_window_get_decorated(call.entry->window))));
}
std::optional<app::Reply> plugin_window_always_true(PluginCall&) { return app::reply_ok(Json(true)); }
std::optional<app::Reply> plugin_window_is_always_on_top(PluginCall&) { return app::reply_ok(Json(false)); }
std::optional<app::Reply> plugin_window_scale_factor(PluginCall& call) {
  return app::reply_ok(Json(gtk_widget_get_scale_factor(GTK_WIDGET(call.entry->window))));
}
std::optional<app::Reply> plugin_window_size(PluginCall& call) {
  GtkWindow* w = call.entry->window;
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return app::reply_ok(Json{{"height", height * s}, {"width", width * s}});
}
std::optional<app::Reply> plugin_window_internal_toggle_maximize(PluginCall& call) {
  GtkWindow* w = call.entry->window;
  if (window_state(w) & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(w);
  else gtk_window_maximize(w);
  return app::reply_null();
}
std::optional<app::Reply> plugin_window_theme(PluginCall&) { return app::reply_ok(Json(std::string("dark"))); }

namespace {

struct PluginRow {
  std::string_view name;
  PluginHandler handler;
};

constexpr PluginRow kPluginHandlers[] = {
    {"plugin:updater|check", plugin_updater_check},
    {"plugin:updater|download_and_install", plugin_updater_download_and_install},
    {"plugin:event|listen", plugin_event_listen},
    {"plugin:event|unlisten", plugin_event_listen},
    {"plugin:event|emit", plugin_event_emit},
    {"plugin:event|emit_to", plugin_event_emit},
    {"plugin:shell|open", plugin_shell_open},
    {"plugin:process|exit", plugin_process_exit},
    {"plugin:process|restart", plugin_process_restart},
    {"plugin:app|name", plugin_app_name},
    {"plugin:app|version", plugin_app_version},
    {"plugin:app|identifier", plugin_app_identifier},
    {"plugin:app|shell_version", plugin_app_shell_version},
    {"plugin:app|bundle_type", plugin_app_bundle_type},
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

std::optional<app::Reply> handle_plugin(GtkShell* shell, WebViewEntry* entry, const std::string& name, const Json& args,
                                        std::function<void(app::Reply)> later) {
  for (const auto& row : kPluginHandlers)
    if (row.name == name) {
      PluginCall call{shell, entry, name, args, std::move(later)};
      return row.handler(call);
    }
  return app::reply_err("Command " + name + " is not available on this platform");
}

}  // namespace zorv::shell
