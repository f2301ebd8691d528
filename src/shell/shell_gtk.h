#pragma once
// The desktop shell on GTK 3 + WebKitGTK: one object that owns the
// application, the window "main" with its web view and the exit path. Command
// bodies and the tray talk to it as a dispatch::Shell; its state is its own.
// Its members are defined in the files beside this one: shell_gtk.cpp (window
// and exit requests), startup_gtk.cpp (start-up and the exit path),
// window_gtk.cpp (the window, and the web-view module that fills it),
// serving_gtk.cpp (what the web views ask: the page and command calls). The
// web views themselves are in the module (webview.h); no WebKit here.
#include <gmodule.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatcher.h"
#include "dispatch/shell.h"
#include "shell/gobject_ref.h"
#include "shell/launch.h"
#include "shell/manifest.h"
#include "shell/run.h"
#include "shell/serve.h"
#include "shell/webview.h"

namespace zorv::shell {

class TrayIndicator;

inline constexpr std::string_view kTarget = "zorvvpn_lib::shell";

class GtkShell final : public dispatch::Shell, private WebViewHost {
 public:
  // `commands` gets the window's plug-in commands; `observer` may be null.
  // All of them must outlive the shell.
  GtkShell(dispatch::CommandTable& commands, Lifecycle& lifecycle, LaunchOptions launch, WindowObserver* observer);
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Builds the application context, adds the window's plug-in commands to the
  // table and runs the application until it ends; the exit status.
  int run();
  // Whether the exit that ended run() asked for the process to start again.
  bool restart_requested() const { return restart_after_exit_; }
  // Environment variables this process set only for the web processes it
  // starts (none of them was set from outside); programs it launches (the
  // desktop browser, itself again) must not inherit them.
  const std::vector<const char*>& web_process_settings() const { return web_process_settings_; }
  void unset_web_process_settings() const;

  void show_main_window() override;
  void hide_window_of(int webview_id) override;
  bool tray_shown() const override;
  void request_exit(int code) override;
  void emit(std::string_view event, const std::string& payload_json) override;

  // The window of one of this shell's web views, or null.
  GtkWindow* window_of(int webview_id);
  // Leaves through the exit path and starts the process again.
  void request_restart();

 private:
  // Sets `name` for the web processes unless it is set from outside already.
  void set_for_web_processes(const char* name, const char* value);
  std::vector<const char*> web_process_settings_;
  // The window is owned by GTK (the application keeps its windows), its web
  // view by the window; the entry only points at the window.
  struct View {
    int id;
    GtkWindow* window;
    std::string label;
  };

  View* find_label(std::string_view label);
  View* find_id(int id);
  void show_main_now();
  // Every exit comes here: the engine is stopped to completion first, and its
  // failure never keeps the process alive.
  void exit_now(int code);

  // startup_gtk.cpp
  void build_context();
  void setup_hook();
  // The setup hook waits until the page has loaded (or a deadline has
  // passed), so the window and the page come first; it runs once.
  void setup_when_loaded();
  static gboolean on_setup_due(gpointer self);
  static void on_startup(GApplication* app, gpointer self);
  static void on_activate(GApplication* app, gpointer self);
  static gboolean on_end_signal(gpointer self);

  // window_gtk.cpp
  void create_main_window();
  static gboolean on_delete_event(GtkWidget* widget, GdkEvent* event, gpointer self);
  // Starts opening the web-view module on a thread of its own, right after
  // gtk_init, so the loader's work on WebKit runs beside the registration on
  // the bus and the window's creation and first frames.
  void start_opening_web_views();
  // Once the module is open and the main window made: the module's views,
  // and the main view in the window. Exits when the module could not be opened.
  void attach_web_views();

  // serving_gtk.cpp: the WebViewHost, what the web views ask of the shell.
  bool log_enabled(log::Level level, std::string_view target) override;
  void log(log::Level level, std::string_view target, std::string_view message) override;
  bool may_navigate(std::string_view uri) override;
  void page_request(const PageRequest& request, std::function<void(PageAnswer)> answer) override;
  void page_loaded(int view_id) override;
  void handle_invoke(const PageRequest& request, const std::string& name, std::function<void(PageAnswer)> answer);

  dispatch::CommandTable& commands_;
  Lifecycle& lifecycle_;
  const LaunchOptions launch_;
  WindowObserver* const observer_;  // none in the application

  // The generated application context.
  Manifest manifest_;
  PackageInfo package_;
  std::unique_ptr<AssetServer> assets_;
  GRef<GdkPixbuf> icon_;
  // The tray icon's pixbuf reads these for as long as the icon lives.
  std::vector<uint8_t> tray_pixels_;
  std::shared_ptr<TrayIndicator> tray_indicator_;  // null until set up, or without a tray

  GRef<GtkApplication> app_;
  // The session bus, connected before the web-view module is opened (run());
  // null without a bus, and the registration then says why.
  GRef<GDBusConnection> session_bus_;
  std::vector<View> views_;
  // The module being opened (its handle, or why it could not be opened), then its views.
  struct OpenedModule {
    GModule* module = nullptr;
    std::string error;
  };
  std::optional<OpenedModule> opened_;  // set on the main thread
  MainViewSetup main_view_;             // what the main window's view is made with
  WebViews* web_views_ = nullptr;       // lives as long as the process, once the module is open
  int next_view_id_ = 1;
  bool activated_ = false;  // the first "activate" is the start itself
  bool set_up_ = false;
  guint setup_deadline_ = 0;  // the fallback timer of the setup hook
  int exit_code_ = 0;
  bool exiting_ = false;
  bool restart_after_exit_ = false;
};

}  // namespace zorv::shell
