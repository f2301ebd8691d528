#pragma once
// The control-plane client produces the offline configuration component's
// `FailureClass` (how a base failed) and `EndpointKind` (which kind of base
// answered); one definition for both sides.
#include <lkgc/flow.h>
#include <lkgc/schema.h>

#include <string_view>

namespace zorv::api {

using FailureClass = lkgc::FailureClass;
using EndpointKind = lkgc::EndpointKind;

// Telemetry form: "timeout", "connect_refused", "dns", "tls", "other".
inline std::string_view failure_class_text(FailureClass c) { return lkgc::to_string(c); }
// Debug form: the value names.
inline std::string_view failure_class_name(FailureClass c) { return lkgc::debug_name(c); }
inline std::string_view endpoint_kind_name(EndpointKind k) { return lkgc::to_string(k); }

}  // namespace zorv::api
