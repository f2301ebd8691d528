// VLESS client (no flow): version 0, the user id, no add-ons, TCP command, port and
// address; the server answers version and add-ons once, then raw bytes follow.
#include "outbound.hpp"
#include "tls.hpp"
#include "transport.hpp"
#include "vision_stream.hpp"

namespace zc {
namespace {

std::optional<std::array<uint8_t, 16>> parse_uuid(const std::string& s) {
  std::array<uint8_t, 16> out{};
  std::string hex;
  for (char c : s)
    if (c != '-') hex.push_back(c);
  if (hex.size() != 32 || s.size() != 36) return std::nullopt;
  for (size_t i = 0; i < 16; ++i) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = v(hex[2 * i]), b = v(hex[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(a * 16 + b);
  }
  return out;
}

class VlessStream : public HeaderFirst {
 public:
  using HeaderFirst::HeaderFirst;
  awaitable<size_t> read(asio::mutable_buffer buf) override {
    char* dst = static_cast<char*>(buf.data());
    while (!got_response_) {
      // The answer's version and add-ons come with the first payload bytes: take them out
      // of the same read instead of reading them on their own.
      size_t n = co_await inner_->read(buf);
      if (n == 0) throw ProxyError("unexpected end of stream");
      pending_.append(dst, n);
      if (static_cast<uint8_t>(pending_[0]) != 0) throw ProxyError("vless: unexpected response version");
      if (pending_.size() < 2 || pending_.size() < 2 + static_cast<uint8_t>(pending_[1])) continue;
      pending_.erase(0, 2 + static_cast<uint8_t>(pending_[1]));
      got_response_ = true;
    }
    if (!pending_.empty()) {
      size_t c = std::min(buf.size(), pending_.size());
      std::memcpy(dst, pending_.data(), c);
      pending_.erase(0, c);
      if (pending_.empty()) std::string().swap(pending_);
      co_return c;
    }
    co_return co_await inner_->read(buf);
  }
  awaitable<void> wait_readable() override {
    if (!pending_.empty()) co_return;
    co_await inner_->wait_readable();
  }
  tcp::socket* raw_socket() override {
    return header_.empty() && got_response_ && pending_.empty() ? inner_->raw_socket() : nullptr;
  }

 private:
  bool got_response_ = false;
  std::string pending_;  // read past the answer's header, not yet handed out
};

class Vless : public Outbound {
 public:
  Vless(const json& o, const std::string& tag) : Outbound("vless", tag) {
    dialer_.parse(o, "vless");
    auto u = parse_uuid(get_string(o, "uuid", "vless", true));
    if (!u) throw ConfigError("vless: uuid is not a UUID");
    uuid_ = *u;
    std::string flow = get_string(o, "flow", "vless");
    vision_ = flow == "xtls-rprx-vision";
    if (!flow.empty() && !vision_) throw ConfigError(cat("vless flow ", quote(flow), " is not supported"));
    tls_ = TlsClientConfig::parse(o.value("tls", json()), "vless");
    transport_ = parse_transport(o, &tls_, dialer_.server.host);
    if (vision_) vision_prepare(tls_, transport_ != nullptr, "vless");
    if (o.contains("multiplex") && o["multiplex"].is_object() && get_bool(o["multiplex"], "enabled"))
      throw ConfigError("multiplex is not supported");
  }
  void link(OutboundSet& s) override { dialer_.link(s, "vless"); }

  awaitable<StreamPtr> dial(const Target& t) override {
    auto s = co_await open_transport(transport_.get(), [this]() -> awaitable<StreamPtr> {
      auto s = co_await dialer_.dial();
      if (tls_.enabled) s = co_await tls_connect(std::move(s), tls_, dialer_.server.host);
      co_return s;
    });
    std::string h;
    h.push_back(0);
    h.append(reinterpret_cast<const char*>(uuid_.data()), 16);
    h.push_back(0);  // no add-ons
    h.push_back(1);  // TCP
    put_socks_addr(h, t, 1, 2, 3, true);
    if (vision_) co_return vision_stream(std::move(s), uuid_, h);
    co_return std::make_unique<VlessStream>(std::move(s), std::move(h));
  }
  std::string clash_type() const override { return "VLESS"; }

 private:
  ServerDialer dialer_;
  std::array<uint8_t, 16> uuid_{};
  TlsClientConfig tls_;
  std::unique_ptr<Transport> transport_;
  bool vision_ = false;
};

}  // namespace

OutboundPtr make_vless(const json& o, const std::string& tag) { return std::make_unique<Vless>(o, tag); }

}  // namespace zc
