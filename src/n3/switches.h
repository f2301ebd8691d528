#pragma once
// The two switches the control plane sets for line statistics, read afresh
// from the cached client configuration at every call.
namespace zorv::api {
class ClientConfig;
}

namespace zorv::n3 {

// "n3" -> "events" -> "desktop"; false unless that member is a JSON boolean true.
bool events_enabled(const api::ClientConfig& config);
// "n3" -> "upload" -> "desktop"; the same rule.
bool upload_enabled(const api::ClientConfig& config);

}  // namespace zorv::n3
