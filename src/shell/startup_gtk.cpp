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
#include "shell/gobject_ref.h"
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

// GLib, GTK and WebKit messages go to the same logger, under their domain.
GLogWriterOutput glib_writer(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "glib", message;
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value)
      domain = text::to_lower_ascii(static_cast<const char*>(fields[i].value));
    else if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value)
      message = static_cast<const char*>(fields[i].value);
  }
  log::Level l = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? log::Level::Error
                 : (level & G_LOG_LEVEL_WARNING)                      ? log::Level::Warn
                 : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? log::Level::Info
                                                                      : log::Level::Debug;
  for (auto& c : domain)
    if (c == '-') c = '_';
  ZLOG(l, domain, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// Setup hook: rule-set directory, background crash recovery, tray.
void GtkShell::setup_hook() {
  if (set_up_) return;
  set_up_ = true;
  if (setup_deadline_) g_source_remove(setup_deadline_);
  setup_deadline_ = 0;
  lifecycle_.on_setup();
  // The tray icon "main-tray" with the menu and tooltip of the stored state
  // (a push may have come first). A desktop without the indicator library
  // gets no tray; the window and everything else work as before.
  tray_pixels_ = render_tray_emblem(kIconSize);
  auto bytes = GRef<GBytes>::adopt(g_bytes_new_static(tray_pixels_.data(), tray_pixels_.size()));
  auto tray_icon = GRef<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4));
  tray_indicator_ = create_tray_icon(*this, lifecycle_.tray(), tray_icon.get());
}

// A log-out, a kill or Ctrl-C ends the app as the tray's quit does: the core
// stopped, the proxy switched off, the marker removed. Run from the main loop,
// so the exit path is not entered from a signal context; it runs once.
gboolean GtkShell::on_end_signal(gpointer self) {
  ZLOG_INFO(kTarget, "end signal received: leaving through the exit path");
  static_cast<GtkShell*>(self)->exit_now(0);
  return G_SOURCE_CONTINUE;
}

void GtkShell::on_startup(GApplication* app, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The bus name keeps one instance per session; the data directory's lock
  // keeps one per user's files, also across two sessions of the same user.
  if (auto refused = shell->lifecycle_.claim_instance()) {
    ZLOG_ERROR(kTarget, "{}", *refused);
    std::fprintf(stderr, "%s\n", refused->c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_end_signal, shell);
  // Only the primary instance gets here; it lives on with the window hidden
  // (the tray brings it back), so hiding must not end it.
  g_application_hold(app);
  shell->create_main_window();
  shell->setup_when_loaded();
}

// Nothing the setup hook does is in the window, yet it holds the main thread
// (loading the indicator library, writing the icon, D-Bus round trips) while
// the window waits for its first frame and the page for its files. It runs
// once the page is in, or when the page is slow to come, after a deadline.
constexpr guint kSetupDeadlineMs = 10000;

void GtkShell::setup_when_loaded() { setup_deadline_ = g_timeout_add(kSetupDeadlineMs, on_setup_due, this); }

gboolean GtkShell::on_setup_due(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  shell->setup_deadline_ = 0;  // this source ends here
  shell->setup_hook();
  return G_SOURCE_REMOVE;
}

// A second launch lands here in the running instance: bring the window back.
void GtkShell::on_activate(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!shell->activated_) {
    shell->activated_ = true;
    return;
  }
  ZLOG_INFO(kTarget, "second launch: showing the main window");
  shell->show_main_now();
}

void GtkShell::build_context() {
  manifest_ = build_manifest();
  package_ = build_package_info();
  std::vector<AssetRef> table;
  for (const auto& e : assets::table()) table.push_back({e.key, e.brotli});
  if (table.empty()) throw std::runtime_error("embedded asset table is empty");
  std::vector<std::string> hashes;
  for (auto h : assets::global_script_hashes()) hashes.emplace_back(h);
  assets_ = std::make_unique<AssetServer>(std::move(table), manifest_.csp, std::move(hashes));
}

int GtkShell::run() {
  // The context is built on a thread with an 8 MiB stack, whatever the main
  // thread's limit is; start-up waits for it.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t th;
  auto body = [](void* self) -> void* {
    try {
      static_cast<GtkShell*>(self)->build_context();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the creation of the generated application context broke off: %s\n", e.what());
      std::_Exit(101);
    }
    return nullptr;
  };
  if (int rc = pthread_create(&th, &attr, body, this); rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_setname_np(th, "gen-app-context");
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);

  if (auto line = apply_download_base_to_updater(manifest_.plugins, lifecycle_.client_config()))
    ZLOG_INFO(identity::kLogTarget, "{}", *line);

  // The window draws without GL (the web view composites nothing, see
  // webview_webkit.cpp), yet GDK looks for the best GL visual when it opens
  // the display, which loads Mesa and its compiler (LLVM) into the process
  // before the window can be mapped. Without GL that look is skipped. The
  // web processes open a display of their own and would look again, so the
  // setting stays for them (set_for_web_processes); GDK_GL set from outside,
  // or compositing forced, keeps GDK's own choice.
  if (!compositing_forced()) set_for_web_processes("GDK_GL", "disable");
  gtk_init(nullptr, nullptr);
  // The web-view module opens on a thread of its own from here on, beside
  // the application's registration on the bus and the window (window_gtk.cpp).
  // The opening holds the loader's locks until it is done, and whatever on
  // this thread opens a module, looks up a symbol in one or starts a thread
  // meanwhile waits for all of it. So what the start-up needs of that before
  // the window is mapped is done first: GTK's own look-ups (gtk_init above),
  // GIO's modules (the theme reads its first file through GIO, which loads
  // them then) and the session bus, whose first connection starts GDBus's
  // worker thread (the registration would start it). The registration reuses
  // that connection, which is kept for as long as the process runs. A second
  // launch, which only hands over to the running instance, ends without
  // waiting for the opening.
  g_vfs_get_default();
  session_bus_ = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  start_opening_web_views();
  const auto& px = default_window_icon();
  auto icon_bytes = GRef<GBytes>::adopt(g_bytes_new_static(px.data(), px.size()));
  icon_ = GRef<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(icon_bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4));

  // The plug-in commands, on the same table as the others, before any call.
  register_portable_plugins(commands_, manifest_);
  register_window_plugins(commands_, this);
  app_ = GRef<GtkApplication>::adopt(
      gtk_application_new(std::string(identity::kBundleId).c_str(), G_APPLICATION_DEFAULT_FLAGS));
  if (!app_) {
    std::fprintf(stderr, "启动 zorvVpn 失败: cannot create the application\n");
    std::exit(101);
  }
  g_signal_connect(app_.get(), "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_.get(), "activate", G_CALLBACK(on_activate), this);
  int status = g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
  return status == 0 ? exit_code_ : status;
}

void run(dispatch::CommandTable& commands, Lifecycle& lifecycle, const LaunchOptions& launch,
         WindowObserver* observer) {
  if (auto st = log::init(); !st.ok()) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", st.error().full().c_str());
    std::exit(101);
  }
  g_log_set_writer_func(glib_writer, nullptr, nullptr);

  // Never destroyed: the process ends below without unwinding, while GTK and
  // the engine's threads may still hold on to the shell.
  GtkShell shell(commands, lifecycle, launch, observer);
  int status = shell.run();
  if (shell.restart_requested()) {
    // The new process decides these again, as on any start.
    shell.unset_web_process_settings();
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
