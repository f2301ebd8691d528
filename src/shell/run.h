#pragma once
// The window's start-up: the application hands it the command table and what
// the start-up and exit path need of the rest of the application.
#include <optional>
#include <string>

#include "base/json.h"
#include "dispatch/dispatcher.h"
#include "shell/launch.h"

namespace zorv::tray {
class Tray;
}

namespace zorv::shell {

class WindowObserver;  // window_observer_gtk.h

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // The setup hook, once the main window exists, before the tray icon.
  virtual void on_setup() = 0;
  // The exit path: stops the engine to completion; its failure never keeps
  // the process alive.
  virtual void stop_before_exit() = 0;
  // The cached client configuration (its download base adjusts the updater).
  virtual std::optional<Json> client_config() = 0;
  // The tray model the tray icon shows.
  virtual tray::Tray& tray() = 0;
  // Claims the data directory for this instance's lifetime, before anything
  // there is read; the refusal's text when another instance (the same user
  // under another session bus, whose bus name this one cannot see) holds it.
  virtual std::optional<std::string> claim_instance() { return std::nullopt; }
};

// Adds the window's plug-in commands to `commands` (which holds their grants),
// starts the window and hands the main thread to the event loop; never returns.
// `launch` is what the command line asked; `observer`, when given, watches the window.
[[noreturn]] void run(dispatch::CommandTable& commands, Lifecycle& lifecycle, const LaunchOptions& launch,
                      WindowObserver* observer = nullptr);

}  // namespace zorv::shell
