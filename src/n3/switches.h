#pragma once
// The two switches the control plane sets for line statistics, read afresh
// from the cached client configuration at every call.
namespace zorv::n3 {

// "n3" -> "events" -> "desktop"; false unless that member is a JSON boolean true.
bool events_enabled();
// "n3" -> "upload" -> "desktop"; the same rule.
bool upload_enabled();

}  // namespace zorv::n3
