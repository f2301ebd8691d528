#include "outbound.hpp"

#include <algorithm>

#include "log.hpp"

namespace zc {

void Outbound::record_delay(int delay) {
  using namespace std::chrono;
  std::lock_guard lk(hist_mu_);
  last_ = DelayRecord{duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(), delay};
}

std::optional<DelayRecord> Outbound::last_delay() const {
  std::lock_guard lk(hist_mu_);
  return last_;
}

const std::string& Outbound::aside_reason() const {
  static const std::string none;
  return none;
}

namespace {

class Aside : public Outbound {
 public:
  Aside(const std::string& type, const std::string& tag, std::string reason)
      : Outbound(type, tag), reason_(std::move(reason)) {}
  awaitable<StreamPtr> dial(const Target&) override {
    throw ProxyError(cat("outbound ", quote(tag()), " is set aside: ", reason_));
    co_return nullptr;
  }
  std::string clash_type() const override { return "Reject"; }
  const std::string& aside_reason() const override { return reason_; }

 private:
  std::string reason_;
};

}  // namespace

OutboundPtr make_aside(const std::string& type, const std::string& tag, const std::string& reason) {
  return std::make_unique<Aside>(type, tag, reason);
}

void OutboundSet::set_aside(const std::string& tag, const std::string& reason) {
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return;
  auto repl = make_aside(it->second->type(), tag, reason);
  std::replace(order_.begin(), order_.end(), it->second.get(), repl.get());
  it->second = std::move(repl);
}

void OutboundSet::add(OutboundPtr o) {
  if (by_tag_.count(o->tag())) throw ConfigError(cat("duplicate outbound tag ", quote(o->tag())));
  order_.push_back(o.get());
  auto tag = o->tag();
  by_tag_.emplace(tag, std::move(o));
}

Outbound* OutboundSet::find(const std::string& tag) const {
  auto it = by_tag_.find(tag);
  return it == by_tag_.end() ? nullptr : it->second.get();
}

void ServerDialer::parse(const json& o, const std::string& where, bool need_server) {
  std::string host = get_string(o, "server", where, need_server);
  uint16_t port = get_port(o, "server_port", where, need_server);
  if (need_server) server = Target::make(host, port);
  server.line_server = true;
  connect_timeout = parse_duration(o.value("connect_timeout", json()), connect_timeout);
  if (connect_timeout.count() <= 0) connect_timeout = std::chrono::milliseconds(10000);
  detour_tag = get_string(o, "detour", where);
}

void ServerDialer::link(OutboundSet& set, const std::string& where) {
  if (detour_tag.empty()) return;
  detour = set.find(detour_tag);
  if (!detour) throw ConfigError(cat(where, ": detour outbound not found: ", quote(detour_tag)));
}

awaitable<StreamPtr> ServerDialer::dial() const {
  if (detour) co_return co_await detour->dial(server);
  auto s = co_await tcp_connect(server, connect_timeout);
  auto ts = std::make_unique<TcpStream>(std::move(s));
  ts->keep_alive_later();
  co_return ts;
}

OutboundPtr make_outbound(const json& o, size_t index) {
  if (!o.is_object()) throw ConfigError(cat("initialize outbound[", index, "]: not an object"));
  std::string type = o.value("type", std::string());
  std::string tag = o.contains("tag") && o["tag"].is_string() ? o["tag"].get<std::string>() : std::string();
  const std::string where = cat("initialize outbound[", index, "] ", quote(tag), " (type ", quote(type), ")");
  if (tag.empty()) throw OutboundFault(where + ": missing tag", tag, type, "missing tag");
  try {
    if (type == "direct") return make_direct(o, tag);
    if (type == "block") return make_block(o, tag);
    if (type == "dns") return make_dns_out(o, tag);
    if (type == "socks") return make_socks(o, tag);
    if (type == "http") return make_http(o, tag);
    if (type == "shadowsocks") return make_shadowsocks(o, tag);
    if (type == "trojan") return make_trojan(o, tag);
    if (type == "vless") return make_vless(o, tag);
    if (type == "vmess") return make_vmess(o, tag);
    if (type == "hysteria2") return make_hysteria2(o, tag);
    if (type == "selector") return make_selector(o, tag);
    if (type == "urltest") return make_urltest(o, tag);
    if (type == "anytls") return make_anytls(o, tag);
  } catch (const ConfigError& e) {
    throw OutboundFault(where + ": " + e.what(), tag, type, e.what());
  } catch (const json::exception& e) {
    // A field of the wrong JSON type that a factory read without checking.
    throw OutboundFault(where + ": " + e.what(), tag, type, e.what());
  }
  std::string why = "unsupported outbound type " + quote(type);
  throw OutboundFault(where + ": " + why, tag, type, why);
}

}  // namespace zc
