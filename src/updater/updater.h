#pragma once
// The application's self-update: find a newer version in an update manifest,
// download its package, check the package's minisign signature and replace the
// application file with it.
//
// Update manifest (JSON, served at each endpoint):
//   {
//     "version":  "0.5.35",                 semantic version, a leading "v" is allowed
//     "notes":    "text",                   optional
//     "pub_date": "2026-01-01T00:00:00Z",   optional
//     "platforms": {
//       "linux-x86_64": {                   "<os>-<arch>" of the running build
//         "url":       "https://host/download/ZorvVpn_0.5.35_amd64.AppImage",
//         "signature": "<base64 of the .minisig file text>"
//       }
//     }
//   }
// Endpoints are asked in order; the first one that answers 2xx with a usable
// manifest decides. The public key is the base64 text of the minisign public
// key file (comment line and key line).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/identity.h"
#include "base/json.h"

namespace zorv::updater {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The running build's version: the project's, as everywhere.
inline constexpr std::string_view kCurrentVersion = identity::kVersion;
// A mirror's answers are read up to these sizes (a manifest is a few hundred
// bytes, a package tens of MiB): a hostile or broken mirror costs bounded
// memory, and a longer answer fails as one that broke off.
inline constexpr size_t kManifestMaxBytes = 512 * 1024;
inline constexpr size_t kPackageMaxBytes = size_t(256) << 20;
// The platform key of this build in an update manifest.
std::string platform_key();

struct Update {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string download_url;  // callers may replace it before downloading
  std::string signature;     // base64 of the .minisig text
};

// What a download reports while it runs; every member may be empty.
struct Progress {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

// A package is tens of MiB: on a slow line its download takes minutes, far past
// the update check's time-out, which bounds a manifest of a few hundred bytes.
// The download keeps the check's time-out for setting up the connection (a dead
// mirror fails as fast as in the check, and the next is tried), and is bounded
// by a total cap and by an abort when it stalls: slower than the low-speed limit
// for the whole window.
inline constexpr std::chrono::minutes kDownloadTimeout{30};
inline constexpr long kDownloadLowSpeedBytesPerSec = 1024;
inline constexpr std::chrono::seconds kDownloadLowSpeedWindow{30};

struct Options {
  std::vector<std::string> endpoints;
  Headers headers;
  // Of the update check's requests, and of a download's connection set-up.
  std::chrono::milliseconds timeout{0};  // 0: none
  size_t max_package_bytes = kPackageMaxBytes;
  std::chrono::milliseconds download_timeout = kDownloadTimeout;  // 0: none
  long download_low_speed_bytes_per_s = kDownloadLowSpeedBytesPerSec;
  std::chrono::seconds download_low_speed_window = kDownloadLowSpeedWindow;  // 0: no low-speed abort
};

// Leads every error of a deployment that cannot check for updates at all (no
// endpoints, no or no usable public key): nothing was asked of the network, and
// the page must not present it as a failed connection.
inline constexpr std::string_view kNotConfigured = "updater not configured: ";

class Updater {
 public:
  // `settings` is the manifest's updater object ({"endpoints": [...], "pubkey": "..."});
  // `endpoints` in `opts`, when not empty, take the place of the manifest's.
  static Result<Updater, std::string> build(const Json& settings, Options opts);

  // nullopt: nothing newer than the running version is offered.
  Result<std::optional<Update>, std::string> check() const;
  // Downloads the package at `update.download_url`, verifies it and installs it.
  Result<bool, std::string> download_and_install(const Update& update, const Progress& progress = {}) const;

  const std::vector<std::string>& endpoints() const { return opts_.endpoints; }

 private:
  Options opts_;
  std::string key_id_;  // 8 bytes
  std::string key_;     // 32 bytes
};

// Minisign verification of `data` against the .minisig text's base64 form,
// with the public key file's base64 form. Error text on failure.
Result<bool, std::string> verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64,
                                          std::string_view data);

// The file an installation replaces: $APPIMAGE when set and not empty, else the
// running executable.
std::filesystem::path install_target();
// Atomically replaces `target` with `data`, mode 0755.
Result<bool, std::string> install_file(const std::filesystem::path& target, std::string_view data);

// "404 Not Found"
std::string status_text(int status);

}  // namespace zorv::updater
