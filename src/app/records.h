#pragma once
// Small records that cross the boundary with the page.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zorv::app {

struct ConnectArgs {
  std::string config_json;
  bool tun_mode = false;
};
// Accepts {"config_json": …, "tun_mode"?: bool} or ["…", bool?]; the error is
// the reason part of the dispatcher's argument error.
Result<ConnectArgs, std::string> read_connect_args(const Json& value);

struct ClientIdent {
  std::string ident, platform, version, header;
  uint64_t update_check_timeout_ms = 0;
};
ClientIdent client_ident();
std::string write(const ClientIdent& r);

struct ProbeResult {
  uint16_t code = 0;
  uint64_t latency_ms = 0;
  bool ok = false;
  std::optional<std::string> reason;
  bool singbox_alive = false;
};
std::string write(const ProbeResult& r);

struct SiteProbe {
  bool ok = false;
  uint16_t status = 0;
  uint64_t latency_ms = 0;
  std::optional<std::string> reason;
};
std::string write(const SiteProbe& r);

}  // namespace zorv::app
