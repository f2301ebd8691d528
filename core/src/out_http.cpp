// HTTP proxy outbound: a CONNECT tunnel, optionally over TLS, optionally with Basic auth.
#include <openssl/evp.h>

#include "outbound.hpp"
#include "tls.hpp"

namespace zc {
namespace {

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

class Http : public Outbound {
 public:
  Http(const json& o, const std::string& tag) : Outbound("http", tag) {
    dialer_.parse(o, "http");
    std::string user = get_string(o, "username", "http"), pass = get_string(o, "password", "http");
    if (!user.empty()) auth_ = "Proxy-Authorization: Basic " + base64(user + ":" + pass) + "\r\n";
    tls_ = TlsClientConfig::parse(o.value("tls", json()), "http");
    if (o.contains("headers") && o["headers"].is_object())
      for (auto& [k, v] : o["headers"].items())
        if (v.is_string()) extra_ += k + ": " + v.get<std::string>() + "\r\n";
  }
  void link(OutboundSet& s) override { dialer_.link(s, "http"); }

  awaitable<StreamPtr> dial(const Target& t) override {
    auto s = co_await dialer_.dial();
    if (tls_.enabled) s = co_await tls_connect(std::move(s), tls_, dialer_.server.host);
    std::string hp = t.to_string();
    std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n" + auth_ + extra_ + "\r\n";
    co_await s->write(asio::buffer(req));
    std::string rest;
    std::string head = co_await read_http_head(*s, rest);
    // "HTTP/1.x 200 ..."
    auto sp = head.find(' ');
    if (sp == std::string::npos || head.compare(0, 5, "HTTP/") != 0) throw ProxyError("http proxy: malformed answer");
    int status = std::atoi(head.c_str() + sp + 1);
    if (status != 200) throw ProxyError(cat("http proxy: CONNECT answered ", status));
    if (!rest.empty()) co_return std::make_unique<PrefixStream>(std::move(s), std::move(rest));
    co_return s;
  }
  std::string clash_type() const override { return "Http"; }

 private:
  ServerDialer dialer_;
  std::string auth_, extra_;
  TlsClientConfig tls_;
};

}  // namespace

OutboundPtr make_http(const json& o, const std::string& tag) { return std::make_unique<Http>(o, tag); }

}  // namespace zc
