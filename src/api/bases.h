#pragma once
// Which control-plane bases a request tries, and in which order: pushed bases,
// the primary, a tunnel route while the core runs, the built-in seeds; the
// sticky base in front; a background re-probe of the primary.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/json.h"

namespace zorv::api {

inline constexpr std::string_view kTunnelPrefix = "tunnel+";

std::vector<std::string> sanitize_bases(const std::vector<std::string>& in);
std::vector<std::string> seed_bases();

std::vector<std::string> load_server_bases();
void adopt_bootstrap_endpoints(const std::vector<std::string>& bases, const std::optional<std::string>& scope);
void persist_client_config_response(const Json& cfg);

std::string effective_primary(std::string_view api_base);
std::vector<std::string> candidate_bases(std::string_view api_base);
EndpointKind endpoint_kind_of(std::string_view base, std::string_view api_base);

std::optional<std::string> last_ok_base();
void remember_base(const std::string& base);
void forget_base();
void maybe_reprobe_primary(const std::string& primary);

namespace testing {
// Back to a fresh process: no pushed bases, no sticky base, no probe time.
void reset_bases();
// Waits until no background re-probe is running.
void wait_reprobes();
}  // namespace testing

}  // namespace zorv::api
