#pragma once
// The composition root: builds the application's parts once (the clock, the
// client configuration, the connection engine, the control-plane client
// reading it, the telemetry queue, the line-statistics uploader), registers
// every command on the one table and hands both to the window, or to the
// headless runner, which runs the same table without a display. Nothing of
// the application's state lives outside these objects.
#include <optional>

#include "api/client.h"
#include "api/data_dir.h"
#include "base/clock.h"
#include "connectflow/smart.h"
#include "postconnect/refresh.h"
#include "base/fs.h"
#include "base/json.h"
#include "dispatch/dispatcher.h"
#include "n3/recorder.h"
#include "n3/upload.h"
#include "secrets/secrets.h"
#include "shell/run.h"
#include "singbox/engine.h"
#include "telemetry/queue.h"
#include "tray/events.h"

namespace zorv::app {

// The engine as the control-plane client sees it.
class EngineCore final : public api::LocalCore {
 public:
  explicit EngineCore(singbox::Engine& engine) : engine_(engine) {}
  bool core_connected() const override;
  uint16_t listen_port() const override;
  std::vector<std::string> bundled_ruleset_tags() const override;

 private:
  singbox::Engine& engine_;
};

// A crash between a temporary's write and its rename leaves a full copy of
// what was written (sealed secrets, the store's records, every line's
// credentials in the core's configuration) under a name nothing reads again.
// The primary instance's setup removes them from the data directories before
// anything there is read (a second launch must not: its writes may be under way).
void remove_stale_temporaries();

// Held by the running window instance for its lifetime.
inline constexpr const char* kInstanceLockName = "instance.lock";

// The connects' events go to the telemetry queue.
class QueueEvents final : public connectflow::EventSink {
 public:
  explicit QueueEvents(telemetry::Queue& queue) : queue_(queue) {}
  void record_outcome(const lkgc::Telemetry& telemetry, const lkgc::ConnectResult& result, std::uint64_t elapsed_ms,
                      const std::optional<std::string>& config_json) override;
  void record_refresh(std::string_view outcome, std::string_view reason) override;

 private:
  telemetry::Queue& queue_;
};

class Application final : public shell::Lifecycle {
 public:
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const dispatch::CommandTable& commands() const { return table_; }
  dispatch::CommandTable& commands() { return table_; }
  singbox::Engine& engine() { return engine_; }
  api::Client& control_plane() { return control_plane_; }

  // Stale temporaries, the rule-set directory, then the one-time crash
  // recovery in the background.
  void on_setup() override;
  // The engine's stop, run to completion.
  void stop_before_exit() override;
  std::optional<Json> client_config() override;
  tray::Tray& tray() override { return tray_; }
  std::optional<std::string> claim_instance() override;

 private:
  std::optional<fs::FileLock> instance_lock_;
  const Clock& clock_ = real_clock();
  api::ClientConfig config_;
  singbox::Engine engine_{config_, clock_};
  EngineCore core_{engine_};
  n3::Recorder recorder_{clock_};
  api::Client control_plane_{core_, config_, api::ClientOptions{.recorder = &recorder_, .clock = &clock_}};
  secrets::Store secrets_;
  tray::Tray tray_;
  telemetry::Queue telemetry_{config_, clock_};
  n3::Uploader uploader_{clock_};
  QueueEvents events_{telemetry_};
  connectflow::Service smart_{control_plane_, engine_, events_};
  postconnect::Refresher refresher_{control_plane_, engine_, [this](std::string_view outcome, std::string_view reason) {
                                      events_.record_refresh(outcome, reason);
                                    }};
  dispatch::CommandTable table_;
};

// The entry point of the window application: never returns. `argc`/`argv`
// are the command line (only the automation flag means anything); `observer`,
// when given, watches the window (the window test driver's).
[[noreturn]] void run(int argc, const char* const* argv, shell::WindowObserver* observer = nullptr);

}  // namespace zorv::app
