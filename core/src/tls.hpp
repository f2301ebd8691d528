// TLS client over any Stream (OpenSSL with memory BIOs), for trojan, vless over TLS,
// HTTPS proxies and HTTPS probe URLs.
#pragma once
#include <openssl/ssl.h>

#include "net.hpp"

namespace zc {

struct TlsClientConfig {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::shared_ptr<SSL_CTX> ctx;

  // Reads the "tls" member of an outbound; throws ConfigError naming `where`.
  static TlsClientConfig parse(const json& tls, const std::string& where);
  // A verifying client with the system roots, for probe URLs.
  static TlsClientConfig system_default();
};

// Runs the handshake for `host` (the configured server_name wins) and returns the
// encrypted stream.
awaitable<StreamPtr> tls_connect(StreamPtr inner, const TlsClientConfig& cfg, const std::string& host);

}  // namespace zc
