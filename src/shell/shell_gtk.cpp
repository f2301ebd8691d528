#include "shell/shell_gtk.h"

#include <utility>

#include "base/identity.h"
#include "base/log.h"
#include "shell/bridge.h"
#include "shell/main_loop.h"
#include "shell/tray_gtk.h"

namespace zorv::shell {

GtkShell::GtkShell(dispatch::CommandTable& commands, Lifecycle& lifecycle, LaunchOptions launch,
                   WindowObserver* observer)
    : commands_(commands), lifecycle_(lifecycle), launch_(std::move(launch)), observer_(observer) {}

GtkShell::View* GtkShell::find_label(std::string_view label) {
  for (auto& v : views_)
    if (v.label == label) return &v;
  return nullptr;
}

GtkShell::View* GtkShell::find_id(int id) {
  for (auto& v : views_)
    if (v.id == id) return &v;
  return nullptr;
}

GtkWindow* GtkShell::window_of(int webview_id) {
  View* v = find_id(webview_id);
  return v ? v->window : nullptr;
}

void GtkShell::show_main_window() {
  post_main([this] { show_main_now(); });
}

void GtkShell::show_main_now() {
  View* e = find_label(identity::kMainWindowLabel);
  if (!e) return;
  gtk_window_deiconify(e->window);
  gtk_widget_show(GTK_WIDGET(e->window));
  gtk_window_present(e->window);
}

void GtkShell::hide_window_of(int webview_id) {
  post_main([this, webview_id] {
    View* e = find_id(webview_id);
    if (!e) return;
    if (tray_shown()) {
      gtk_widget_hide(GTK_WIDGET(e->window));
      return;
    }
    // Nothing on screen could bring a hidden window back (stock GNOME has no
    // tray); the taskbar and the window switcher still reach a minimised one.
    ZLOG_INFO(kTarget, "no tray icon is shown: minimising the window instead of hiding it");
    gtk_window_iconify(e->window);
  });
}

bool GtkShell::tray_shown() const { return tray_indicator_ && tray_indicator_->shown(); }

void GtkShell::request_exit(int code) {
  post_main([this, code] { exit_now(code); });
}

void GtkShell::request_restart() {
  restart_after_exit_ = true;
  request_exit(0);
}

void GtkShell::exit_now(int code) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  ZLOG_INFO(kTarget, "exit requested (code {}), stopping the engine", code);
  lifecycle_.stop_before_exit();
  g_application_quit(G_APPLICATION(app_.get()));
}

void GtkShell::emit(std::string_view event, const std::string& payload_json) {
  std::string script = emit_script(event, payload_json);
  post_main([this, script] {
    if (web_views_) web_views_->evaluate(script);
  });
}

}  // namespace zorv::shell
