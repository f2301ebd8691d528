#pragma once
// Records the commands read from the page or write for it.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace zorv::commands {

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

}  // namespace zorv::commands
