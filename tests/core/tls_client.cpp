// The core's TLS client on its own, for tests that hold it against TLS servers:
//   tls_client PORT TLS_JSON [COUNT] [REQUEST]
// connects COUNT times (one after the other) to 127.0.0.1:PORT with the "tls" object
// TLS_JSON of a line (OpenSSL's client, or our own when it asks for utls), sends REQUEST
// (default: an HTTP/1.0 GET; "echo:TEXT" sends TEXT and then sends back whatever
// arrives), reads to the end and prints one line per connection:
//   ok resumed=0|1 retried=0|1 group=G alpn=A compressed=C bytes=N   or   error: WHY
#include <openssl/evp.h>

#include <iostream>

#include "tls.hpp"

using namespace zc;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tls_client PORT TLS_JSON [COUNT] [REQUEST]\n";
    return 2;
  }
  uint16_t port = static_cast<uint16_t>(std::stoi(argv[1]));
  TlsClientConfig cfg;
  try {
    cfg = TlsClientConfig::parse(json::parse(argv[2]), "line");
  } catch (const std::exception& e) {
    std::cout << "config error: " << e.what() << std::endl;
    return 1;
  }
  // ZORV_TLS_HOOKS=1: the hooks REALITY uses, as a test sees them work: a fixed X25519
  // key, a session id written into the finished hello, and the certificate accepted by
  // the hook alone (the line's roots are not asked).
  std::string hook_sid;
  if (cfg.own && getenv("ZORV_TLS_HOOKS")) {
    auto o = std::make_shared<Tls13Options>(*cfg.own);
    o->x25519_private = std::string(32, '\x42');
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(o->x25519_private.data()), 32);
    unsigned char pub[32];
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(k, pub, &len);
    EVP_PKEY_free(k);
    std::string want(reinterpret_cast<char*>(pub), 32);
    o->seal_hello = [&hook_sid, want](std::string& hello, size_t at) {
      // The field is left zero for the hook; the key share in the hello is the one of the given private key.
      bool zero = hello.substr(at, 32) == std::string(32, '\0');
      // (after a retry for another group the hello holds that group's share only)
      bool first = hook_sid.empty();
      bool share = first ? hello.find(want) != std::string::npos : hook_sid.rfind("share-ok:", 0) == 0;
      std::string sid = (zero && share ? "share-ok:" : "share-bad:") + std::to_string(hello.size());
      sid.resize(32, '.');
      hello.replace(at, 32, sid);
      hook_sid = sid;
    };
    o->check_certificate = [](std::span<const std::string_view> chain, X509*) {
      return chain.empty() ? CertCheck{CertCheck::reject, "no chain"} : CertCheck{CertCheck::accept, {}};
    };
    cfg.own = o;
  }
  int count = argc > 3 ? std::stoi(argv[3]) : 1;
  std::string request = argc > 4 ? argv[4] : "GET / HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  bool echo = request.rfind("echo:", 0) == 0;
  if (echo) request.erase(0, 5);
  asio::io_context io;
  int failures = 0;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (int i = 0; i < count; ++i) {
          try {
            tcp::socket sock(io);
            co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_aw);
            StreamPtr s = std::make_unique<TcpStream>(std::move(sock));
            Tls13Result res;
            std::string name = cfg.server_name.empty() ? "127.0.0.1" : cfg.server_name;
            if (cfg.own)
              s = co_await with_timeout(tls13_connect(std::move(s), cfg.own, name, &res), std::chrono::seconds(10));
            else s = co_await with_timeout(tls_connect(std::move(s), cfg, name), std::chrono::seconds(10));
            co_await s->write(asio::buffer(request));
            size_t total = 0;
            std::vector<char> buf(256 * 1024);
            for (;;) {
              size_t n = co_await with_timeout(s->read(asio::buffer(buf)), std::chrono::seconds(10));
              if (n == 0) break;
              total += n;
              if (echo) co_await s->write(asio::buffer(buf.data(), n));
            }
            std::cout << "ok resumed=" << res.resumed << " retried=" << res.retried << " group=" << res.group
                      << " alpn=" << res.alpn << " compressed=" << res.cert_compression
                      << (hook_sid.empty() ? "" : " sid=" + hook_sid) << " bytes=" << total << std::endl;
          } catch (const std::exception& e) {
            ++failures;
            std::cout << "error: " << e.what() << std::endl;
          }
        }
      },
      asio::detached);
  io.run();
  return failures ? 1 : 0;
}
