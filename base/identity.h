#pragma once
// Build constants of the client's identity. The version comes from the
// project's VERSION (generated header); the control-plane header, the identity
// command and telemetry all send the same ident.
#include <cstdint>
#include <string_view>

#include "base/version.h"

namespace zorv::identity {
inline constexpr std::string_view kProductName = "ZorvVpn";
inline constexpr std::string_view kBundleId = "com.zorvshield.desktop";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kIdentHeader = "x-zorv-client";
inline constexpr uint64_t kUpdateCheckTimeoutMs = 10000;
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kCloseRequestedEvent = "close-requested";
inline constexpr std::string_view kTrayCommandEvent = "tray-command";
inline constexpr std::string_view kLogTarget = "zorvvpn_lib";
// The origin of the window's own page (the zorv scheme, host localhost): the
// bridge's and the only one the core's controller answers.
inline constexpr std::string_view kPageOrigin = "zorv://localhost";
}  // namespace zorv::identity
