// Hysteria 2 client: one QUIC connection per line, authenticated by an HTTP/3
// "POST /auth" that the server answers 233; every proxied TCP connection is a
// bidirectional stream that starts with a TCPRequest (0x401, address, padding) and
// whose first bytes back are the server's TCPResponse. A connection that dies is
// replaced on the next dial.
#include <fstream>

#include "hy2_proto.hpp"
#include "local_servers.hpp"
#include "log.hpp"
#include "outbound.hpp"
#include "quic.hpp"

namespace zc {
namespace {

// "2080:3000" or "443" entries of server_ports.
std::vector<uint16_t> parse_ports(const json& o) {
  std::vector<uint16_t> out;
  auto list = string_list(o, "server_ports");
  for (auto& e : list) {
    auto colon = e.find(':');
    auto num = [&](const std::string& t) -> uint16_t {
      if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos)
        throw ConfigError(cat("server_ports: bad entry ", quote(e)));
      unsigned long v = std::stoul(t);
      if (v == 0 || v > 65535) throw ConfigError(cat("server_ports: bad entry ", quote(e)));
      return static_cast<uint16_t>(v);
    };
    uint16_t a = num(colon == std::string::npos ? e : e.substr(0, colon));
    uint16_t b = colon == std::string::npos ? a : num(e.substr(colon + 1));
    if (b < a) throw ConfigError(cat("server_ports: bad range ", quote(e)));
    if (out.size() + (b - a + 1u) > 65535) throw ConfigError("server_ports: too many ports");
    for (unsigned p = a; p <= b; ++p) out.push_back(static_cast<uint16_t>(p));
  }
  return out;
}

uint64_t get_mbps(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer() && !it->is_number_unsigned()) throw ConfigError(cat(key, " must be a whole number"));
  auto v = it->get<int64_t>();
  if (v < 0 || v > 1000000) throw ConfigError(cat(key, " out of range"));
  return static_cast<uint64_t>(v);
}

class Hysteria2 : public Outbound {
 public:
  Hysteria2(const json& o, const std::string& tag) : Outbound("hysteria2", tag) {
    const std::string w = "hysteria2";
    host_ = get_string(o, "server", w, true);
    opts_.ports = parse_ports(o);
    if (opts_.ports.empty()) opts_.ports.push_back(get_port(o, "server_port", w, true));
    opts_.hop_interval = parse_duration(o.value("hop_interval", json()), std::chrono::seconds(30));
    if (opts_.hop_interval < std::chrono::milliseconds(100)) throw ConfigError("hop_interval is too short");
    auto ct = parse_duration(o.value("connect_timeout", json()), std::chrono::seconds(10));
    if (ct.count() > 0) opts_.handshake_timeout = ct;
    if (!get_string(o, "detour", w).empty())
      throw ConfigError("detour is not supported (QUIC needs a UDP path to the server)");
    password_ = get_string(o, "password", w);
    up_mbps_ = get_mbps(o, "up_mbps");
    down_mbps_ = get_mbps(o, "down_mbps");
    opts_.fixed_send_rate = up_mbps_ * 125000;
    std::string net = get_string(o, "network", w);
    if (net == "udp") throw ConfigError("network \"udp\" is not supported (the core carries TCP only)");
    if (!net.empty() && net != "tcp") throw ConfigError(cat("unknown network ", quote(net)));
    if (auto it = o.find("obfs"); it != o.end() && !it->is_null()) {
      if (!it->is_object()) throw ConfigError("obfs must be an object");
      std::string type = get_string(*it, "type", w + ": obfs");
      if (!type.empty()) {
        if (type != "salamander") throw ConfigError(cat("obfs type ", quote(type), " is not supported"));
        std::string pw = get_string(*it, "password", w + ": obfs", true);
        if (pw.empty()) throw ConfigError("obfs: salamander needs a password");
        opts_.obfs = std::make_shared<hy2::Salamander>(pw);
      }
    }
    parse_tls(o.value("tls", json()));
  }

  awaitable<StreamPtr> dial(const Target& t) override {
    auto conn = co_await connection();
    auto s = co_await on_loop(conn->context(), conn->open_stream());
    co_await s->write(asio::buffer(hy2::tcp_request(t.to_string(), hy2::random_padding(64, 512))));
    // The server's answer comes before any of the target's bytes.
    std::string got, buf(4096, '\0');
    for (;;) {
      size_t n = co_await s->read(asio::buffer(buf));
      if (n == 0) throw ProxyError("hysteria2: the server ended the stream before its response");
      got.append(buf.data(), n);
      auto r = hy2::parse_tcp_response(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
      if (r.state == hy2::TcpResponse::State::invalid) throw ProxyError("hysteria2: " + r.error);
      if (r.state == hy2::TcpResponse::State::incomplete) continue;
      if (!r.ok) throw ProxyError(cat("hysteria2: the server refused ", t.to_string(), ": ", quote(r.message)));
      if (r.consumed == got.size()) co_return s;
      co_return std::make_unique<PrefixStream>(std::move(s), got.substr(r.consumed));
    }
  }
  std::string clash_type() const override { return "Hysteria2"; }

 private:
  void parse_tls(const json& tls) {
    const std::string w = "hysteria2: tls";
    if (!tls.is_object() || !get_bool(tls, "enabled")) throw ConfigError("hysteria2 needs tls enabled");
    for (auto k : {"reality", "ech"}) {
      auto it = tls.find(k);
      if (it != tls.end() && it->is_object() && get_bool(*it, "enabled"))
        throw ConfigError(cat("tls ", k, " is not supported"));
    }
    for (auto k : {"min_version", "max_version"}) {
      std::string v = get_string(tls, k, w);
      if (!v.empty() && v != "1.3") throw ConfigError(cat("tls ", k, " ", quote(v), ": QUIC runs on TLS 1.3 only"));
    }
    opts_.server_name = get_string(tls, "server_name", w);
    opts_.insecure = get_bool(tls, "insecure");
    opts_.alpn = string_list(tls, "alpn");
    if (opts_.alpn.empty()) opts_.alpn = {"h3"};
    for (auto& a : opts_.alpn)
      if (a.empty() || a.size() > 255) throw ConfigError("tls: bad alpn entry");
    for (auto& l : string_list(tls, "certificate")) opts_.extra_ca_pem += l + "\n";
    std::string path = get_string(tls, "certificate_path", w);
    if (!path.empty()) opts_.extra_ca_pem += read_regular_file(path, 1 << 20);
    if (!opts_.extra_ca_pem.empty() && opts_.extra_ca_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      throw ConfigError("tls certificate holds no PEM certificate");
  }

  // The line's connection: the live one, or a new one made now (on the caller's loop).
  awaitable<std::shared_ptr<QuicConn>> connection() {
    std::shared_ptr<QuicConn> c;
    std::shared_ptr<Ready> ready;
    {
      std::lock_guard lk(mu_);
      if (conn_ && !conn_->failed()) {
        c = conn_;
        ready = ready_;
      }
    }
    if (!c) {
      auto ex = co_await asio::this_coro::executor;
      auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
      QuicOptions o = opts_;
      auto ips = co_await resolve(host_, default_strategy());
      ips = usable_server_addresses(host_, std::move(ips));
      if (ips.empty()) throw ProxyError(cat("hysteria2: no address for ", host_));
      o.server_ip = ips.front();
      o.check_name = o.server_name.empty() ? host_ : o.server_name;
      if (o.server_name.empty() && !Target::make(host_, 0).ip) o.server_name = host_;
      std::lock_guard lk(mu_);
      if (conn_ && !conn_->failed()) {
        c = conn_;
        ready = ready_;
      } else {
        c = conn_ = QuicConn::create(ioc, std::move(o));
        ready = ready_ = std::make_shared<Ready>(ioc);
        asio::co_spawn(ioc, establish(c, ready), asio::detached);
      }
    }
    co_await on_loop(c->context(), wait_ready(c, ready));
    co_return c;
  }

  // Dials waiting for the connection's handshake: all wake when the timer (which never
  // expires) is cancelled.
  struct Ready {
    explicit Ready(asio::io_context& ioc) : t(ioc, asio::steady_timer::time_point::max()) {}
    asio::steady_timer t;
    bool done = false;
    std::string error;
  };

  static awaitable<void> wait_ready(std::shared_ptr<QuicConn> c, std::shared_ptr<Ready> r) {
    while (!r->done) {
      co_await r->t.async_wait(as_tuple_aw);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw ProxyError("cancelled");
    }
    if (!r->error.empty()) throw ProxyError(r->error);
    if (c->failed()) throw ProxyError("hysteria2: the connection to the server was lost");
  }

  std::vector<std::pair<std::string, std::string>> auth_headers() const {
    return {{":method", "POST"},
            {":scheme", "https"},
            {":authority", "hysteria"},
            {":path", "/auth"},
            {"hysteria-auth", password_},
            {"hysteria-cc-rx", std::to_string(down_mbps_ * 125000)},
            {"hysteria-padding", hy2::random_padding(64, 512)}};
  }

  // Handshake and authentication, once per connection, on its loop.
  awaitable<void> establish(std::shared_ptr<QuicConn> c, std::shared_ptr<Ready> r) {
    try {
      co_await with_timeout(c->handshake(), opts_.handshake_timeout);
      auto resp = co_await with_timeout(c->request(auth_headers()), opts_.handshake_timeout);
      if (resp.status != 233)
        throw ProxyError(cat("authentication refused by the server (HTTP status ", resp.status, ")"));
      // The server's receive rate caps ours; "auto" hands the rate to congestion control.
      auto rx = resp.headers["hysteria-cc-rx"];
      if (up_mbps_) {
        if (rx == "auto") {
          c->set_send_rate(0);
        } else if (!rx.empty() && rx.size() < 19 && rx.find_first_not_of("0123456789") == std::string::npos) {
          uint64_t v = std::stoull(rx);
          if (v && v < up_mbps_ * 125000) c->set_send_rate(v);
        }
      }
      log_info("outbound/hysteria2[", tag(), "]: connected to ", host_, " (", c->offloads(),
               up_mbps_ ? cat(", send rate ", up_mbps_, " Mbps") : std::string(), ")");
    } catch (const std::exception& e) {
      r->error = cat("hysteria2: ", e.what());
      c->fail(r->error);
      log_warn("outbound/hysteria2[", tag(), "]: ", e.what());
    }
    r->done = true;
    r->t.cancel();
  }

  std::string host_;
  QuicOptions opts_;
  std::string password_;
  uint64_t up_mbps_ = 0, down_mbps_ = 0;
  std::mutex mu_;
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<Ready> ready_;
};

}  // namespace

OutboundPtr make_hysteria2(const json& o, const std::string& tag) { return std::make_unique<Hysteria2>(o, tag); }

}  // namespace zc
