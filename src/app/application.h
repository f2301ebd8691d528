#pragma once
// The composition root: builds the application's parts once, registers every
// command on the one table and hands both to the window (or to the headless
// runner, which runs the same table without a display).
#include <optional>

#include "base/json.h"
#include "dispatch/dispatcher.h"
#include "shell/run.h"

namespace zorv::app {

class Application final : public shell::Lifecycle {
 public:
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const dispatch::CommandTable& commands() const { return table_; }
  dispatch::CommandTable& commands() { return table_; }

  // Rule-set directory, then the one-time crash recovery in the background.
  void on_setup() override;
  // The engine's stop, run to completion.
  void stop_before_exit() override;
  std::optional<Json> client_config() override;

 private:
  dispatch::CommandTable table_;
};

// The entry point of the window application: never returns.
[[noreturn]] void run();

}  // namespace zorv::app
