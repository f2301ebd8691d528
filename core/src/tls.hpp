// TLS client over any Stream (OpenSSL with memory BIOs), for trojan, vless over TLS,
// HTTPS proxies and HTTPS probe URLs.
#pragma once
#include <openssl/ssl.h>

#include "net.hpp"
#include "reality.hpp"
#include "tls13.hpp"

namespace zc {

struct TlsClientConfig {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::shared_ptr<SSL_CTX> ctx;
  // Set when the line asks for a browser's hello (`utls`): the handshake is our own
  // TLS 1.3 client's (tls13.hpp), verifying against ctx's certificate store.
  std::shared_ptr<const Tls13Options> own;
  // Set for `reality`: each connection arms its own copy of `own` with REALITY's hooks.
  std::shared_ptr<const RealityConfig> reality;

  // Reads the "tls" member of an outbound; throws ConfigError naming `where`.
  static TlsClientConfig parse(const json& tls, const std::string& where);
  // A verifying client with the system roots, for probe URLs.
  static TlsClientConfig system_default();
};

// Runs the handshake for `host` (the configured server_name wins) and returns the
// encrypted stream.
awaitable<StreamPtr> tls_connect(StreamPtr inner, const TlsClientConfig& cfg, const std::string& host);

}  // namespace zc
