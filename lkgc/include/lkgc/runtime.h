#pragma once
// The machine's side of a running core configuration: the local mixed inbound
// and the controller address, and the assembly of a server configuration into
// one the local core can run.
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Logical rules nest at most this deep (a plain rule counts 1): the core's rule
// matcher goes one level down per nested logical rule.
inline constexpr std::size_t kMaxRuleDepth = 128;
// Why a configuration's rules may not run: the first of "route"."rules" and
// "dns"."rules" that holds a logical rule nested deeper than kMaxRuleDepth,
// as "route.rules[3]: logical rule nested deeper than 128 levels"; none when
// every rule is within.
std::optional<std::string> rule_nesting_error(const nlohmann::json& config);

// Compact JSON, members of every object in byte order of their names.
// Refuses (InvalidJson) rules nested deeper than kMaxRuleDepth.
Result<std::string, AssembleError> assemble(std::string_view fragment, const ClientRuntimeConfig& runtime);

}  // namespace lkgc
