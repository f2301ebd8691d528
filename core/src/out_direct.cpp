// direct, block and the legacy dns outbound.
#include "log.hpp"
#include "outbound.hpp"

namespace zc {
namespace {

class Direct : public Outbound {
 public:
  Direct(const json& o, const std::string& tag) : Outbound("direct", tag) {
    timeout_ = parse_duration(o.value("connect_timeout", json()), timeout_);
    std::string oa = get_string(o, "override_address", "direct");
    override_port_ = get_port(o, "override_port", "direct");
    if (!oa.empty()) override_addr_ = oa;
  }
  awaitable<StreamPtr> dial(const Target& t0) override {
    Target t = t0;
    if (override_addr_) {
      t = Target::make(*override_addr_, t.port);
      t.line_server = true;
    }
    if (override_port_) t.port = override_port_;
    auto s = co_await tcp_connect(t, timeout_);
    auto ts = std::make_unique<TcpStream>(std::move(s));
    ts->keep_alive_later();
    co_return ts;
  }
  std::string clash_type() const override { return "Direct"; }

 private:
  std::chrono::milliseconds timeout_{10000};
  std::optional<std::string> override_addr_;
  uint16_t override_port_ = 0;
};

class Block : public Outbound {
 public:
  explicit Block(const std::string& tag) : Outbound("block", tag) {}
  awaitable<StreamPtr> dial(const Target&) override { throw BlockedError(); }
  std::string clash_type() const override { return "Reject"; }
};

// Older configurations route DNS queries to an outbound of this type; the router
// treats a route to it as the hijack-dns action, so dialing it never happens.
class DnsOut : public Outbound {
 public:
  explicit DnsOut(const std::string& tag) : Outbound("dns", tag) {}
  awaitable<StreamPtr> dial(const Target&) override { throw ProxyError("dns outbound carries no connections"); }
  std::string clash_type() const override { return "DNS"; }
};

}  // namespace

OutboundPtr make_direct(const json& o, const std::string& tag) { return std::make_unique<Direct>(o, tag); }
OutboundPtr make_block(const json&, const std::string& tag) { return std::make_unique<Block>(tag); }
OutboundPtr make_dns_out(const json&, const std::string& tag) { return std::make_unique<DnsOut>(tag); }

}  // namespace zc
