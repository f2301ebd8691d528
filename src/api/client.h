#pragma once
// The control-plane HTTP client: identity headers, time-outs and the extra
// trusted roots of the deployment.
#include <optional>
#include <string>
#include <vector>

#include "api/http.h"

namespace zorv::api {

inline constexpr const char* kCapabilities = "local_inbound_v1,config_revision_v1,path_observation_v1,line_roles_v1";
inline constexpr long kPanelTotalTimeoutMs = 15000;

// Headers ("x-zorv-client", "x-zorv-capabilities", "x-zorv-device"), a 15 s
// total time-out, the configured connect time-out and every usable root.
// No proxy choice: callers switch proxies off or set one.
http::ClientSettings panel_client_builder();

// The same, routed through the core's local mixed inbound; none when the core
// is not connected or has no listen port yet.
std::optional<http::ClientSettings> panel_client_via_local();

// The certificates of `table` that parse, in table order.
std::vector<std::string> usable_roots(const std::vector<std::string>& table);

}  // namespace zorv::api
