#pragma once
// Build constants of the client's identity. The version must equal the
// manifest's; the control-plane header, the identity command and telemetry all
// send the same ident.
#include <cstdint>
#include <string_view>

namespace zorv::identity {
inline constexpr std::string_view kProductName = "ZorvVpn";
inline constexpr std::string_view kVersion = "0.5.34";
inline constexpr std::string_view kBundleId = "com.zorvshield.desktop";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kClientIdent = "linux/0.5.34";
inline constexpr std::string_view kIdentHeader = "x-zorv-client";
inline constexpr uint64_t kUpdateCheckTimeoutMs = 10000;
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kCloseRequestedEvent = "close-requested";
inline constexpr std::string_view kTrayCommandEvent = "tray-command";
inline constexpr std::string_view kLogTarget = "zorvvpn_lib";
}  // namespace zorv::identity
