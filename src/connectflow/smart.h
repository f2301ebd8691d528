#pragma once
// The connect button: the smart connect over the decision flow, the backup
// connect, the configuration in use for a reconnect, and the views of the
// stored configurations for the settings screen.
#include <lkgc/flow.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zorv::api {
class Client;
}
namespace zorv::singbox {
class Engine;
}

namespace zorv::connectflow {

using OJson = nlohmann::ordered_json;

// What the connects report to the telemetry queue; the composition root hands
// in the queue (or a stand-in that drops the events).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // A "connect_outcome" event.
  virtual void record_outcome(const lkgc::Telemetry& telemetry, const lkgc::ConnectResult& result,
                              std::uint64_t elapsed_ms, const std::optional<std::string>& config_json) = 0;
  // A "config_refresh" event.
  virtual void record_refresh(std::string_view outcome, std::string_view reason) = 0;
};

struct SmartConnectArgs {
  std::string api_base;
  std::string user_uuid;
  bool tun_mode = false;
  std::optional<std::string> preferred_tag;
  std::string mode;
  std::optional<std::string> sub_url;
};
// The "args" object: required keys present with their types, optional ones
// null or absent; other keys ignored. The error is the reader's reason.
Result<SmartConnectArgs, std::string> read_smart_connect_args(const nlohmann::json& v);

// The answer of both connects, keys in their fixed order.
OJson to_resp(const lkgc::ConnectResult& result, const lkgc::Telemetry& telemetry);
OJson backup_failed(std::string_view stage, std::string_view reason);
// Outbounds with a non-empty "server": the lines a configuration offers.
std::size_t count_lines(std::string_view config_json);
// "connected source=… tag=… …" / "failed stage=… reason=…", before redaction.
std::string outcome_line(const lkgc::ConnectResult& result);

// The configuration in use, for a reconnect. It belongs to the account that
// connected with it: another account's reconnect finds nothing.
class ActiveConfig {
 public:
  std::optional<lkgc::ActiveConfig> get(std::string_view account_hash) const;
  void set(std::string account_hash, lkgc::ActiveConfig config);
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<std::string, lkgc::ActiveConfig>> value_;
};

// Told after every successful smart connect; starts the quiet refresh.
using AfterConnect = std::function<void(const SmartConnectArgs& args)>;

class Service {
 public:
  Service(api::Client& client, singbox::Engine& engine, EventSink& events)
      : client_(client), engine_(engine), events_(events) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void set_after_connect(AfterConnect fn) { after_connect_ = std::move(fn); }
  ActiveConfig& active() { return active_; }

  // Blocking: call from a worker, never the main thread. An error only when
  // the store cannot be opened or the flow ended abnormally.
  Result<OJson, std::string> connect_smart(const SmartConnectArgs& args);
  // Never an error; every failure is an answer.
  OJson connect_backup(const SmartConnectArgs& args);

  OJson lkgc_status(std::string_view user_uuid) const;
  std::optional<std::string> lkgc_config(std::string_view user_uuid) const;
  Result<void, std::string> lkgc_wipe();

 private:
  api::Client& client_;
  singbox::Engine& engine_;
  EventSink& events_;
  AfterConnect after_connect_;
  ActiveConfig active_;
};

}  // namespace zorv::connectflow
