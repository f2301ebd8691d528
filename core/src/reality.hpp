// REALITY on our own TLS 1.3 client: the client hello's session id carries, sealed for the
// server's long-term X25519 key, who we are (a short id) and when; a server that opened
// the seal answers with a temporary ed25519 certificate whose signature field is an HMAC
// under the key both sides derived. Anyone else (a prober, or a server that just relayed
// us to the site it impersonates) cannot produce that certificate, so any other
// certificate means we are looking at the real site: the connection is closed, never
// used for data.
#pragma once
#include <array>
#include <string>

#include "tls13.hpp"

namespace zc {

struct RealityConfig {
  std::string public_key;             // the server's X25519 public key, 32 bytes
  std::array<uint8_t, 8> short_id{};  // zero-padded on the right

  // Reads `tls.reality`; throws ConfigError naming `where`.
  static RealityConfig parse(const json& r, const std::string& where);
};

// A copy of `base` with REALITY's hooks armed for one connection (a fresh key share and
// the authentication key it leads to).
std::shared_ptr<const Tls13Options> reality_options(const Tls13Options& base, const RealityConfig& cfg);

}  // namespace zc
