#pragma once
// The connection engine: the core child process of the application, its
// two local ports, and start/stop, which also switch the system proxy, keep the
// crash marker and the proxy guard in step.
//
// "Connected" means everywhere: a core process is held, or the TUN flag is set.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "singbox/log_ring.h"
#include "singbox/rules.h"

namespace zorv::api {
class ClientConfig;
}

namespace zorv::singbox {

inline constexpr uint16_t kPreferredListenPort = 2080;
inline constexpr uint16_t kPreferredClashPort = 9090;
inline constexpr uint16_t kFallbackClashFirst = 19090;
inline constexpr uint16_t kFallbackClashLast = 19189;

// Free means bindable with SO_REUSEADDR: connections of a core stopped a moment
// ago linger in TIME_WAIT on its ports, which must not push a quick reconnect
// off 2080 and 9090 (the core binds the same way).
bool port_free(uint16_t port);
Result<uint16_t> pick_listen_port();
uint16_t pick_clash_port();

// "binaries/sing-box" in the resource directory.
std::filesystem::path sidecar_path();

// The core's command line to run `config`. Unless the deployment allows lines on
// this machine (the loopback one of the tests and the demo), the core also refuses
// a line whose server resolves to a loopback, unspecified or link-local address:
// the rewrite sets aside such literals, but only the core sees what a name resolves to.
inline constexpr char kRefuseLocalServers[] = "--refuse-local-servers";
std::vector<std::string> core_run_args(const std::filesystem::path& config, bool allow_loopback_lines);

class Engine {
 public:
  // `config`: the client configuration (whether the core keeps line
  // statistics, the egress probe URLs); `clock`: every pause of the engine's
  // probes. Both outlive the engine.
  explicit Engine(const api::ClientConfig& config, const Clock& clock = real_clock());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Port of the core's local mixed inbound on 127.0.0.1; 0 until a start picks
  // one and again after a successful stop.
  uint16_t listen_port() const;
  // Port of the core's controller on 127.0.0.1; 9090 until a start picks one.
  uint16_t clash_port() const;
  // The secret the running (or last) core's controller asks of every caller:
  // fresh at each start, "" before the first. Never logged.
  std::string controller_secret() const;
  // Never set on this platform; stop clears it.
  bool tun_mode_active() const;

  bool is_running() const;
  // The running core's pid, 0 without one.
  uint32_t core_pid() const;

  // Blocking; runs on the calling thread. Starts and stops are serialised: a
  // second start waits for the first and is then refused as already running.
  Status<> start(std::string_view config_json, bool tun);
  Status<> stop();

  // The `ProxyGuard` record.
  OJson proxy_guard_state() const;
  LogRing& logs();

  const api::ClientConfig& config() const { return config_; }
  // The shipped rule sets every start uses.
  RuleSets& rule_sets() { return rule_sets_; }
  const Clock& clock() const { return clock_; }

 private:
  struct State;
  Status<> start_locked(std::string_view config_json, bool tun);
  std::string early_exit_message() const;
  // Shared with the threads the engine starts (the core's output reader, the
  // guard), which may still run while the engine goes away.
  std::shared_ptr<State> state_;
  const api::ClientConfig& config_;
  const Clock& clock_;
  RuleSets rule_sets_;
};

}  // namespace zorv::singbox
