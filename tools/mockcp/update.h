#pragma once
// The update side of the mock control plane: an update manifest at
// "/download/latest.json" whose package is signed with the loopback build's own
// minisign key (made at configure time next to the test PKI), and the package
// it names.
#include <optional>
#include <string>
#include <string_view>

#include "mock.h"

namespace mockcp {

// A minisign secret key, read from the unencrypted key file.
class SigningKey {
 public:
  // nullopt when the file is missing or not an unencrypted minisign Ed25519 key.
  static std::optional<SigningKey> load(const std::string& path);
  // The .minisig file text (prehashed form) for `data`.
  std::string sign(std::string_view data, std::string_view trusted_comment = "timestamp:0\tfile:package") const;

 private:
  std::string id_;  // 8 bytes
  std::string sk_;  // 64 bytes
};

std::string base64(std::string_view data);

struct UpdateOffer {
  std::string version;
  std::string package = "mock update package\n";
  // Replaces the package's signature when set (a forged or foreign one).
  std::optional<std::string> signature_b64;
};

// Serves the manifest and "/download/ZorvVpn_<version>.AppImage" on `listener`,
// for both Linux platforms.
void install_update(Server& server, const std::string& listener, const SigningKey& key, const UpdateOffer& offer);

}  // namespace mockcp
