#pragma once
// Which control-plane bases a request tries, and in which order: pushed bases,
// the primary, a tunnel route while the core runs, the built-in seeds; the
// sticky base in front; a background re-probe of the primary.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/data_dir.h"
#include "api/install_id.h"
#include "api/local_core.h"
#include "api/types.h"
#include "base/clock.h"
#include "base/json.h"

namespace zorv::api {

inline constexpr std::string_view kTunnelPrefix = "tunnel+";

std::vector<std::string> sanitize_bases(const std::vector<std::string>& in);
std::vector<std::string> seed_bases();

std::string effective_primary(const ClientConfig& config, std::string_view api_base);

// The bases a request may try and the memory of which one answered: bases
// pushed by the control plane ("bootstrap.json"), the sticky base
// ("sticky.json", read once), and the time of the last re-probe of the primary.
class Bases {
 public:
  Bases(const LocalCore& core, install_id::InstallId& install_id, ClientConfig& config, const Clock& clock)
      : core_(core), install_id_(install_id), config_(config), clock_(clock) {}
  // Waits for a background re-probe still running.
  ~Bases();
  Bases(const Bases&) = delete;
  Bases& operator=(const Bases&) = delete;

  std::vector<std::string> load_server_bases();
  void adopt_bootstrap_endpoints(const std::vector<std::string>& bases, const std::optional<std::string>& scope);
  void persist_client_config_response(const Json& cfg);

  std::vector<std::string> candidate_bases(std::string_view api_base);
  EndpointKind endpoint_kind_of(std::string_view base, std::string_view api_base);

  std::optional<std::string> last_ok_base();
  void remember_base(const std::string& base);
  void forget_base();
  void maybe_reprobe_primary(const std::string& primary);
  // Waits until no background re-probe is running.
  void wait_reprobes();

 private:
  void load_sticky_once();

  const LocalCore& core_;
  install_id::InstallId& install_id_;  // for the re-probe's device header
  ClientConfig& config_;
  const Clock& clock_;
  std::mutex server_mu_;
  std::optional<std::vector<std::string>> server_bases_;  // SERVER_BASES
  std::mutex last_ok_mu_;
  std::optional<std::string> last_ok_;  // LAST_OK_BASE
  std::atomic<bool> sticky_loaded_{false};
  std::mutex probe_mu_;
  std::optional<Clock::time_point> last_probe_;  // LAST_PRIMARY_PROBE
  std::mutex reprobe_run_mu_;
  std::condition_variable reprobe_cv_;
  int reprobes_running_ = 0;
};

}  // namespace zorv::api
