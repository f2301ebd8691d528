// SOCKS5 client outbound (RFC 1928, username/password of RFC 1929).
#include "outbound.hpp"

namespace zc {
namespace {

class Socks : public Outbound {
 public:
  Socks(const json& o, const std::string& tag) : Outbound("socks", tag) {
    dialer_.parse(o, "socks");
    std::string v = o.contains("version") && o["version"].is_string() ? o["version"].get<std::string>() : "5";
    if (v != "5") throw ConfigError(cat("socks version ", quote(v), " is not supported"));
    user_ = get_string(o, "username", "socks");
    pass_ = get_string(o, "password", "socks");
    if (user_.size() > 255 || pass_.size() > 255) throw ConfigError("socks credentials too long");
  }
  void link(OutboundSet& s) override { dialer_.link(s, "socks"); }

  awaitable<StreamPtr> dial(const Target& t) override {
    auto s = co_await dialer_.dial();
    bool auth = !user_.empty();
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    co_await s->write(asio::buffer(hello));
    uint8_t r[2];
    co_await read_exact(*s, asio::buffer(r));
    if (r[0] != 5) throw ProxyError("socks: bad server version");
    if (r[1] == 2 && auth) {
      std::string a;
      a.push_back(1);
      a.push_back(static_cast<char>(user_.size()));
      a += user_;
      a.push_back(static_cast<char>(pass_.size()));
      a += pass_;
      co_await s->write(asio::buffer(a));
      co_await read_exact(*s, asio::buffer(r));
      if (r[1] != 0) throw ProxyError("socks: authentication refused");
    } else if (r[1] != 0) {
      throw ProxyError("socks: no acceptable authentication method");
    }
    std::string req("\x05\x01\x00", 3);
    put_socks_addr(req, t);
    co_await s->write(asio::buffer(req));
    uint8_t h[4];
    co_await read_exact(*s, asio::buffer(h));
    if (h[1] != 0) throw ProxyError(cat("socks: connect refused by server (reply ", int(h[1]), ")"));
    size_t skip = h[3] == 1 ? 4 : h[3] == 4 ? 16 : 0;
    if (h[3] == 3) {
      uint8_t l;
      co_await read_exact(*s, asio::buffer(&l, 1));
      skip = l;
    } else if (skip == 0) {
      throw ProxyError("socks: bad reply address");
    }
    std::vector<uint8_t> rest(skip + 2);
    co_await read_exact(*s, asio::buffer(rest));
    co_return s;
  }
  std::string clash_type() const override { return "Socks"; }

 private:
  ServerDialer dialer_;
  std::string user_, pass_;
};

}  // namespace

OutboundPtr make_socks(const json& o, const std::string& tag) { return std::make_unique<Socks>(o, tag); }

}  // namespace zc
