#pragma once
// Types shared with the offline configuration component. They live here until
// that component's headers are on the main line; the values and names are the
// ones it stores and writes, so the two definitions can be unified one-to-one.
#include <cstdint>
#include <string_view>

namespace zorv::api {

// How an attempt to reach a control-plane base failed.
enum class FailureClass : uint8_t { Timeout = 0, ConnectRefused = 1, Dns = 2, Tls = 3, Other = 4 };

// Telemetry form: "timeout", "connect_refused", "dns", "tls", "other".
constexpr std::string_view failure_class_text(FailureClass c) {
  switch (c) {
    case FailureClass::Timeout: return "timeout";
    case FailureClass::ConnectRefused: return "connect_refused";
    case FailureClass::Dns: return "dns";
    case FailureClass::Tls: return "tls";
    case FailureClass::Other: return "other";
  }
  return "other";
}
// Debug form: the value names.
constexpr std::string_view failure_class_name(FailureClass c) {
  switch (c) {
    case FailureClass::Timeout: return "Timeout";
    case FailureClass::ConnectRefused: return "ConnectRefused";
    case FailureClass::Dns: return "Dns";
    case FailureClass::Tls: return "Tls";
    case FailureClass::Other: return "Other";
  }
  return "Other";
}

// The kind of base URL that served a subscription.
enum class EndpointKind : uint8_t { Primary = 0, ServerList = 1, SeedDomain = 2, SeedIp = 3, Unknown = 4 };

constexpr std::string_view endpoint_kind_name(EndpointKind k) {
  switch (k) {
    case EndpointKind::Primary: return "primary";
    case EndpointKind::ServerList: return "server_list";
    case EndpointKind::SeedDomain: return "seed_domain";
    case EndpointKind::SeedIp: return "seed_ip";
    case EndpointKind::Unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace zorv::api
