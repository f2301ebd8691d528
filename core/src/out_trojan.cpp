// Trojan client: TLS, then hex(SHA-224(password)) CRLF, command, address, CRLF, payload.
#include <openssl/evp.h>

#include "outbound.hpp"
#include "tls.hpp"
#include "transport.hpp"

namespace zc {
namespace {

class Trojan : public Outbound {
 public:
  Trojan(const json& o, const std::string& tag) : Outbound("trojan", tag) {
    dialer_.parse(o, "trojan");
    std::string pw = get_string(o, "password", "trojan", true);
    uint8_t d[28];
    unsigned dl = 0;
    EVP_Digest(pw.data(), pw.size(), d, &dl, EVP_sha224(), nullptr);
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < dl; ++i) {
      key_hex_.push_back(hex[d[i] >> 4]);
      key_hex_.push_back(hex[d[i] & 15]);
    }
    json tls = o.value("tls", json::object());
    if (!tls.is_object() || !get_bool(tls, "enabled")) throw ConfigError("trojan needs tls enabled");
    tls_ = TlsClientConfig::parse(tls, "trojan");
    transport_ = parse_transport(o, &tls_, dialer_.server.host);
    if (o.contains("multiplex") && o["multiplex"].is_object() && get_bool(o["multiplex"], "enabled"))
      throw ConfigError("multiplex is not supported");
  }
  void link(OutboundSet& s) override { dialer_.link(s, "trojan"); }

  awaitable<StreamPtr> dial(const Target& t) override {
    auto s = co_await open_transport(transport_.get(), [this]() -> awaitable<StreamPtr> {
      co_return co_await tls_connect(co_await dialer_.dial(), tls_, dialer_.server.host);
    });
    std::string h = key_hex_ + "\r\n\x01";
    put_socks_addr(h, t, 1, 3, 4);
    h += "\r\n";
    co_return std::make_unique<HeaderFirst>(std::move(s), std::move(h));
  }
  std::string clash_type() const override { return "Trojan"; }

 private:
  ServerDialer dialer_;
  std::string key_hex_;
  TlsClientConfig tls_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace

OutboundPtr make_trojan(const json& o, const std::string& tag) { return std::make_unique<Trojan>(o, tag); }

}  // namespace zc
