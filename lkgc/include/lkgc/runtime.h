#pragma once
// The machine's side of a running core configuration: the local mixed inbound
// and the controller address, and the assembly of a server configuration into
// one the local core can run.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lkgc/result.h"

namespace lkgc {

struct ClientRuntimeConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;  // 0: assemble leaves "experimental" alone

  static ClientRuntimeConfig system_proxy(std::uint16_t listen_port, std::uint16_t controller_port);
  // Exactly one element: {"listen","listen_port","tag":"mixed-in","type":"mixed"}.
  std::vector<nlohmann::json> inbounds() const;
};

struct AssembleError {
  enum class Kind { InvalidJson, NoOutbounds };
  Kind kind;
  std::string message{};  // InvalidJson: the JSON reader's message

  std::string to_string() const;
};

// Compact JSON, members of every object in byte order of their names.
Result<std::string, AssembleError> assemble(std::string_view fragment, const ClientRuntimeConfig& runtime);

}  // namespace lkgc
