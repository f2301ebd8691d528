#pragma once
// The connect decision flow: fresh configuration or stored copy, which line,
// and what gets stored. It reaches the rest of the application only through
// ControlPlane, Core and Clock, and the store.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lkgc/result.h"
#include "lkgc/schema.h"
#include "lkgc/store.h"

namespace lkgc {

// How a control-plane attempt failed at the transport level.
enum class FailureClass : std::uint8_t { Timeout = 0, ConnectRefused = 1, Dns = 2, Tls = 3, Other = 4 };
// "timeout", "connect_refused", "dns", "tls", "other".
std::string_view to_string(FailureClass cls);
// "Timeout", "ConnectRefused", ...
std::string_view debug_name(FailureClass cls);

enum class Source { LiveConfig, Lkgc };
// "LIVE_CONFIG", "LKGC".
std::string_view to_string(Source source);
// "LiveConfig", "Lkgc".
std::string_view debug_name(Source source);

enum class FailStage { ControlPlaneRejected, NoLkgc, LkgcUnusable, CoreStart, NoNodeReachable };
// The value name: "ControlPlaneRejected", "NoLkgc", ...
std::string_view to_string(FailStage stage);

// A fresh configuration as the control plane delivered it.
struct Fetched {
  std::optional<std::int64_t> sub_expire;
  std::string config_json;
  std::optional<std::string> notice;
  std::uint32_t attempts = 0;
  EndpointKind endpoint_kind = EndpointKind::Unknown;
};

struct FetchUnreachable {
  std::uint32_t attempts = 0;
  FailureClass cls = FailureClass::Other;
};
struct FetchRejected {
  std::uint16_t status = 0;
  std::string message;
};
using FetchError = std::variant<FetchUnreachable, FetchRejected>;

class ControlPlane {
 public:
  virtual ~ControlPlane() = default;
  virtual Result<Fetched, FetchError> fetch_config(std::chrono::milliseconds timeout) = 0;
};

class Core {
 public:
  virtual ~Core() = default;
  virtual Result<void, std::string> start(std::string_view config_json) = 0;
  virtual Result<void, std::string> select(std::string_view tag) = 0;
  virtual bool egress_ok() = 0;
  virtual void stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now() = 0;  // Unix seconds
};

// How one decision was reached; carried in the smart-connect answer and copied
// into telemetry events.
struct Telemetry {
  std::optional<Source> connection_source;
  std::optional<FailureClass> controlplane_failure_reason;
  std::uint32_t endpoint_attempt_count = 0;
  std::optional<std::int64_t> lkgc_age_secs;
  bool offline_connection_success = false;
  bool offline_connection_failure = false;
  std::optional<std::string> candidate_rejected;
  bool pending_rejected = false;

  // Keys in declared order, every key written, absent values null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const Telemetry&) const = default;
};

struct Connected {
  std::string tag;
  Source source = Source::LiveConfig;
  bool rescued_to_auto = false;
  bool promoted = false;
  std::optional<Slot> lkgc_slot;
  bool operator==(const Connected&) const = default;
};

struct Failed {
  FailStage stage = FailStage::NoNodeReachable;
  std::string reason;
  bool operator==(const Failed&) const = default;
};

using ConnectResult = std::variant<Connected, Failed>;

struct Outcome {
  ConnectResult result;
  Telemetry telemetry;

  bool connected() const { return std::holds_alternative<Connected>(result); }
  const Connected* as_connected() const { return std::get_if<Connected>(&result); }
  const Failed* as_failed() const { return std::get_if<Failed>(&result); }
};

struct ConnectRequest {
  std::string account_hash;
  std::string client_version;
  std::optional<std::string> preferred_tag;  // none, "" or "auto": automatic
  std::chrono::milliseconds fetch_timeout{std::chrono::seconds(20)};
  std::uint32_t preferred_egress_attempts = 2;
};

// The configuration already in use, for a reconnect.
struct ActiveConfig {
  std::string config_json;
  Source source = Source::LiveConfig;
};

struct BringUpResult {
  std::string tag;
  bool rescued = false;
};

// One value per connect; borrows its collaborators.
class Flow {
 public:
  Flow(const Store& store, ControlPlane& control_plane, Core& core, Clock& clock)
      : store_(store), control_plane_(control_plane), core_(core), clock_(clock) {}

  Outcome connect(const ConnectRequest& request);
  Outcome reconnect_current(const ConnectRequest& request, const std::optional<ActiveConfig>& active);

  // Walks the candidate lines until one passes the egress test.
  std::optional<BringUpResult> bring_up(const ConnectRequest& request, const ValidConfig& config,
                                        const std::optional<std::string>& last_working_tag);
  // The candidate order that bring_up walks, each tag once at its first place.
  static std::vector<std::string> candidates(const ConnectRequest& request, const ValidConfig& config,
                                             const std::optional<std::string>& last_working_tag);
  std::optional<std::string> last_working_tag(std::string_view account_hash) const;

 private:
  Outcome try_candidate(const ConnectRequest& request, Fetched fetched, Telemetry telemetry);
  Outcome offline_survival(const ConnectRequest& request, Telemetry telemetry, bool allow_pending);
  static Outcome fail(Telemetry telemetry, std::string reason);

  const Store& store_;
  ControlPlane& control_plane_;
  Core& core_;
  Clock& clock_;
};

// The twin of a line tag: " · 游戏" <-> " · 加速" on the same prefix.
std::optional<std::string> line_tag_alias(std::string_view tag);

}  // namespace lkgc
