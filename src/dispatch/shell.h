#pragma once
// What command bodies may ask of the desktop shell. The GTK window implements
// it; the headless command runner has its own, so every command runs the same
// code with or without a display.
#include <string>
#include <string_view>

namespace zorv::dispatch {

class Shell {
 public:
  virtual ~Shell() = default;
  // Un-minimise, show and focus the window "main"; each step's failure is dropped.
  virtual void show_main_window() = 0;
  // Hide the window that hosts web view `webview_id`; where no tray icon is
  // shown it is minimised instead, so it never ends up out of reach.
  virtual void hide_window_of(int webview_id) = 0;
  // Whether a tray icon is on screen (a StatusNotifier host took it, or an
  // XEmbed tray shows it): only then can a hidden window be called back.
  virtual bool tray_shown() const { return false; }
  // Post an exit request to the event loop; the exit path stops the engine first.
  virtual void request_exit(int code) = 0;
  // Send an event to every web view; `payload_json` is JSON text.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
};

}  // namespace zorv::dispatch
