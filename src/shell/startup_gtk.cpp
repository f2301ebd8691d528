// Start-up and the exit path: the logger, the generated application context,
// the application object with its single-instance guard, the setup hook, and
// the restart after an exit that asked for one.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "base/identity.h"
#include "base/log.h"
#include "base/text.h"
#include "shell/assets.h"
#include "shell/icon.h"
#include "shell/manifest.h"
#include "shell/plugins.h"
#include "shell/plugins_gtk.h"
#include "shell/run.h"
#include "shell/serve.h"
#include "shell/shell_gtk.h"
#include "shell/tray_gtk.h"

namespace zorv::shell {

namespace {

// Setup hook: rule-set directory, background crash recovery, tray.
void setup_hook(GtkShell* shell) {
  shell->lifecycle.on_setup();
  // The tray icon "main-tray" with the menu and tooltip of the stored state
  // (a push may have come first). A desktop without the indicator library
  // gets no tray; the window and everything else work as before.
  static const std::vector<uint8_t> tray_px = render_tray_emblem(kIconSize);
  GBytes* bytes = g_bytes_new_static(tray_px.data(), tray_px.size());
  GdkPixbuf* tray_icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4);
  g_bytes_unref(bytes);
  create_tray_icon(*shell, shell->lifecycle.tray(), tray_icon);
  g_object_unref(tray_icon);
}

// A log-out, a kill or Ctrl-C ends the app as the tray's quit does: the core
// stopped, the proxy switched off, the marker removed. Run from the main loop,
// so the exit path is not entered from a signal context; it runs once.
gboolean on_end_signal(gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  ZLOG_INFO(kTarget, "end signal received: leaving through the exit path");
  shell->exit_now(0);
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication* app, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  // The bus name keeps one instance per session; the data directory's lock
  // keeps one per user's files, also across two sessions of the same user.
  if (auto refused = shell->lifecycle.claim_instance()) {
    ZLOG_ERROR(kTarget, "{}", *refused);
    std::fprintf(stderr, "%s\n", refused->c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, shell);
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


void run(dispatch::CommandTable& commands, Lifecycle& lifecycle, const LaunchOptions& launch, WindowObserver* observer) {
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
  shell->observer = observer;
  shell->launch = launch;
  // The plug-in commands, on the same table as the others, before any call.
  register_portable_plugins(commands, ctx->manifest);
  register_window_plugins(commands, shell);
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
