#pragma once
// The desktop shell on GTK 3 + WebKitGTK: the application context built at
// start-up and the shell object that command bodies and the tray talk to.
// The pieces around it live beside it: serving_gtk.cpp (the custom scheme and
// command calls), plugins_gtk.cpp (the plug-in commands), window_gtk.cpp (the
// window "main" and its web view), startup_gtk.cpp (start-up and the exit path).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/shell.h"
#include "dispatch/dispatcher.h"
#include "shell/launch.h"
#include "shell/manifest.h"
#include "shell/run.h"
#include "shell/serve.h"

namespace zorv::shell {

inline constexpr std::string_view kTarget = "zorvvpn_lib::shell";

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

class GtkShell final : public dispatch::Shell {
 public:
  GtkShell(AppContext* ctx, const dispatch::CommandTable& commands, Lifecycle& lifecycle)
      : commands(commands), lifecycle(lifecycle), ctx_(ctx) {}

  AppContext* ctx() { return ctx_; }
  const dispatch::CommandTable& commands;
  Lifecycle& lifecycle;
  WindowObserver* observer = nullptr;  // none in the application
  LaunchOptions launch;
  GtkApplication* app = nullptr;
  int exit_code = 0;
  bool exiting = false;
  bool restart_after_exit = false;
  std::vector<WebViewEntry> views;
  int next_view_id = 1;

  WebViewEntry* find_label(std::string_view label);
  WebViewEntry* find_view(WebKitWebView* view);
  WebViewEntry* find_id(int id);

  void show_main_window() override;
  void show_main_now();
  void hide_window_of(int webview_id) override;
  bool tray_shown() const override;
  void request_exit(int code) override;
  // Every exit comes here: the engine is stopped to completion first, and its
  // failure never keeps the process alive.
  void exit_now(int code);
  void emit(std::string_view event, const std::string& payload_json) override;

 private:
  AppContext* ctx_;
};

// The handler of the custom scheme (serving_gtk.cpp): the embedded page and
// command calls. `data` is the GtkShell.
void on_scheme_request(WebKitURISchemeRequest* req, gpointer data);

// Creates the window "main" with its web view on the page (window_gtk.cpp).
void create_main_window(GtkShell* shell);

}  // namespace zorv::shell
