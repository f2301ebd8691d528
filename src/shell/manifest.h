#pragma once
// The built-in manifest: identity, the one window, the content security policy,
// updater settings and packaging entries. A constant record; nothing of it is
// read from a file at run time.
#include <string>
#include <string_view>
#include <vector>

#include "base/identity.h"
#include "base/json.h"
#include "updater/semver.h"

namespace zorv::shell {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' "
    "http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; img-src 'self' data: https:; "
    "font-src 'self' data:; frame-src 'self' https:";

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "ZorvVpn";
  int width = 1200, height = 820;
  int min_width = 720, min_height = 540;
  bool center = false;
  // The page's own background (its body, slate-950): the window and the web
  // view paint it from the first frame, before the page has drawn anything.
  std::string background = "#020617";
};

struct PackageInfo {
  std::string name = "ZorvVpn";
  updater::SemVer version;
  std::string authors = "zorvShield";
  std::string description = "zorvShield desktop client";
  std::string package_name = "zorvvpn-desktop";
};

struct Manifest {
  std::string product_name = "ZorvVpn";
  std::string version = std::string(identity::kVersion);
  std::string identifier = "com.zorvshield.desktop";
  std::vector<WindowConfig> windows{WindowConfig{}};
  std::string csp{kContentSecurityPolicy};
  // Plug-in settings, as the shell keeps them: {"updater": {"endpoints": [...], "pubkey": "..."}}.
  Json plugins = Json::object();
  std::vector<std::string> bundle_icons{"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"};
  std::vector<std::string> bundle_resources{"binaries/sing-box"};
};

Manifest build_manifest();
PackageInfo build_package_info();

// Rewrites the updater endpoints from the cached client configuration's
// `download_base`; returns the log line when the list changed.
std::optional<std::string> apply_download_base_to_updater(Json& plugins, const std::optional<Json>& client_cfg);

// The policy of an HTML answer: the manifest's policy with the hash sources
// appended to its script-src directive.
std::string csp_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

}  // namespace zorv::shell
