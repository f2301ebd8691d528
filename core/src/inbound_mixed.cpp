// The mixed inbound: SOCKS5, SOCKS4(a), HTTP CONNECT and absolute-form HTTP on one port,
// told apart by the first byte; then routing and the relay.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "box.hpp"
#include "dns.hpp"
#include "http_forward.hpp"
#include "log.hpp"
#include "sniff.hpp"

namespace zc {
namespace {

// A browser keeps hundreds of idle connections open, a download wants big reads: the
// buffer starts small and doubles whenever a read fills it.
constexpr size_t kRelayBufMin = 16 * 1024;
constexpr size_t kRelayBufMax = 256 * 1024;

// Shared by the two directions of one relay (same thread): when they last moved bytes
// and how many have finished.
struct RelayClock {
  int64_t last = now_ms();
  int finished = 0;
};

// Once one side has finished, the other must keep moving: a peer that vanished (a
// suspended laptop, a changed network) would otherwise pin the connection for hours.
constexpr int64_t kHalfClosedIdleMs = 120 * 1000;

awaitable<void> watchdog(RelayClock& clock) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::seconds(5));
    co_await t.async_wait(use_aw);
    if (clock.finished > 0 && now_ms() - clock.last > kHalfClosedIdleMs) co_return;
  }
}

awaitable<void> pump(Stream& from, Stream& to, std::atomic<uint64_t>& counter, RelayClock& clock) {
  size_t cap = kRelayBufMin;
  std::unique_ptr<char[]> buf(new char[cap]);
  try {
    for (;;) {
      size_t n = co_await from.read(asio::buffer(buf.get(), cap));
      if (n == 0) break;
      co_await to.write(asio::buffer(buf.get(), n));
      counter.fetch_add(n, std::memory_order_relaxed);
      clock.last = now_ms();
      if (n == cap && cap < kRelayBufMax) {
        cap *= 2;
        buf.reset(new char[cap]);
      }
    }
  } catch (...) {
    to.shutdown_write();
    ++clock.finished;
    throw;
  }
  to.shutdown_write();
  ++clock.finished;
}

// Both ends plain sockets: move the bytes in the kernel, never through user space.
awaitable<void> splice_pump(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& counter, RelayClock& clock) {
  struct Done {
    RelayClock& c;
    ~Done() { ++c.finished; }
  } done{clock};
  int p[2];
  if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  struct Closer {
    int* p;
    ~Closer() { ::close(p[0]), ::close(p[1]); }
  } closer{p};
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  from.native_non_blocking(true);
  to.native_non_blocking(true);
  std::error_code ec;
  for (;;) {
    ssize_t n = ::splice(from.native_handle(), nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        co_await from.async_wait(tcp::socket::wait_read, use_aw);
        continue;
      }
      if (errno == ECONNRESET) break;
      to.shutdown(tcp::socket::shutdown_send, ec);
      throw std::system_error(errno, std::generic_category(), "splice");
    }
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t m = ::splice(p[0], nullptr, to.native_handle(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          co_await to.async_wait(tcp::socket::wait_write, use_aw);
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "splice");
      }
      left -= static_cast<size_t>(m);
    }
    counter.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    clock.last = now_ms();
  }
  to.shutdown(tcp::socket::shutdown_send, ec);
}

enum class Kind { socks5, socks4, http_connect, http_forward };

struct Handshake {
  Kind kind;
  Target dest;
  std::string initial;  // bytes for the remote that were read along with the request
  std::optional<ForwardRequest> fwd;  // plain HTTP proxying
};

awaitable<Handshake> socks5_handshake(Stream& c) {
  uint8_t h[2];
  co_await read_exact(c, asio::buffer(h));
  std::vector<uint8_t> methods(h[1]);
  co_await read_exact(c, asio::buffer(methods));
  if (std::find(methods.begin(), methods.end(), 0) == methods.end()) {
    co_await c.write(asio::buffer("\x05\xFF", 2));
    throw ProxyError("socks5: client offers no method without authentication");
  }
  co_await c.write(asio::buffer("\x05\x00", 2));
  uint8_t req[4];
  co_await read_exact(c, asio::buffer(req));
  if (req[0] != 5) throw ProxyError("socks5: bad request version");
  if (req[1] != 1) {
    co_await c.write(asio::buffer("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    throw ProxyError(cat("socks5: command ", int(req[1]), " is not supported"));
  }
  Handshake hs{Kind::socks5, {}, {}, {}};
  uint8_t pb[2];
  if (req[3] == 1) {
    std::array<uint8_t, 4> a;
    co_await read_exact(c, asio::buffer(a));
    co_await read_exact(c, asio::buffer(pb));
    hs.dest = Target::make(asio::ip::address_v4(a).to_string(), uint16_t((pb[0] << 8) | pb[1]));
  } else if (req[3] == 4) {
    std::array<uint8_t, 16> a;
    co_await read_exact(c, asio::buffer(a));
    co_await read_exact(c, asio::buffer(pb));
    hs.dest = Target::make(asio::ip::address_v6(a).to_string(), uint16_t((pb[0] << 8) | pb[1]));
  } else if (req[3] == 3) {
    uint8_t l;
    co_await read_exact(c, asio::buffer(&l, 1));
    std::string name(l, '\0');
    co_await read_exact(c, asio::buffer(name));
    co_await read_exact(c, asio::buffer(pb));
    hs.dest = Target::make(name, uint16_t((pb[0] << 8) | pb[1]));
  } else {
    co_await c.write(asio::buffer("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    throw ProxyError("socks5: bad address type");
  }
  co_return hs;
}

awaitable<Handshake> socks4_handshake(Stream& c) {
  uint8_t h[8];
  co_await read_exact(c, asio::buffer(h));
  if (h[1] != 1) {
    co_await c.write(asio::buffer("\x00\x5B\x00\x00\x00\x00\x00\x00", 8));
    throw ProxyError("socks4: only CONNECT is supported");
  }
  auto read_z = [&]() -> awaitable<std::string> {
    std::string s;
    char ch;
    for (;;) {
      co_await read_exact(c, asio::buffer(&ch, 1));
      if (ch == 0) co_return s;
      if (s.size() > 255) throw ProxyError("socks4: field too long");
      s.push_back(ch);
    }
  };
  co_await read_z();  // user id, unused
  uint16_t port = uint16_t((h[2] << 8) | h[3]);
  Handshake hs{Kind::socks4, {}, {}, {}};
  if (h[4] == 0 && h[5] == 0 && h[6] == 0 && h[7] != 0) {
    std::string name = co_await read_z();
    hs.dest = Target::make(name, port);
  } else hs.dest = Target::make(asio::ip::address_v4({h[4], h[5], h[6], h[7]}).to_string(), port);
  co_return hs;
}

awaitable<void> http_error(Stream& c, int code, const char* text) {
  std::string r = cat("HTTP/1.1 ", code, ' ', text, "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  co_await c.write(asio::buffer(r));
}

awaitable<Handshake> http_handshake(Stream& c) {
  std::string rest;
  std::string head = co_await read_http_head(c, rest);
  auto eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  auto s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) {
    co_await http_error(c, 400, "Bad Request");
    throw ProxyError("http: malformed request line");
  }
  std::string method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1), version = line.substr(s2 + 1);
  Handshake hs{Kind::http_connect, {}, {}, {}};
  if (method == "CONNECT") {
    auto t = parse_host_port(target, 443);
    if (!t) {
      co_await http_error(c, 400, "Bad Request");
      throw ProxyError("http: bad CONNECT target");
    }
    hs.dest = *t;
    hs.initial = std::move(rest);
    co_return hs;
  }
  auto fwd = parse_forward_request(head);
  if (!fwd) {
    co_await http_error(c, 400, "Bad Request");
    throw ProxyError("http: not a proxy request: " + target.substr(0, 64));
  }
  hs.kind = Kind::http_forward;
  hs.dest = fwd->dest;
  hs.fwd = std::move(fwd);
  hs.initial = std::move(rest);
  co_return hs;
}

void reset(tcp::socket& s) {
  std::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace

awaitable<void> relay(Stream& client, Stream& remote, Stats& st) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket* a = client.raw_socket();
  tcp::socket* b = remote.raw_socket();
  RelayClock clock;
  if (a && b) {
    co_await ((splice_pump(*a, *b, st.up, clock) && splice_pump(*b, *a, st.down, clock)) || watchdog(clock));
  } else {
    co_await ((pump(client, remote, st.up, clock) && pump(remote, client, st.down, clock)) || watchdog(clock));
  }
}

awaitable<Decision> decide(Box& box, Metadata& md, const std::function<awaitable<void>(const Action&)>& sniff_fn) {
  Decision d;
  for (auto& rr : box.router().rules()) {
    if (!rr.cond->match(md)) continue;
    const Action& a = rr.action;
    if (a.kind == Action::sniff) {
      co_await sniff_fn(a);
      continue;
    }
    if (a.kind == Action::resolve) {
      if (!md.dest_ip && !md.domain.empty()) {
        try {
          auto addrs = co_await resolve(md.domain, a.strategy == DnsStrategy::as_is ? default_strategy() : a.strategy);
          md.dest_ip = addrs.front();
        } catch (const std::exception& e) {
          log_debug("router: resolve ", md.domain, ": ", e.what());
        }
      }
      continue;
    }
    if (a.kind == Action::route_options) {
      if (a.override_destination) d.override_dest = true;
      continue;
    }
    d.action = a;
    co_return d;
  }
  d.action.kind = Action::route;
  d.action.outbound = box.router().final_outbound();
  if (d.action.outbound->type() == "dns") d.action.kind = Action::hijack_dns;
  co_return d;
}

awaitable<void> serve_mixed(tcp::socket sock, Box& box, const InboundConfig& in) {
  Metadata md;
  md.inbound = in.tag;
  std::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  md.src_ip = peer.address();
  md.src_port = peer.port();
  sock.set_option(tcp::no_delay(true), ec);
  TcpStream client(std::move(sock));
  box.stats().open++;
  struct Dec {
    Stats& s;
    ~Dec() { s.open--; }
  } dec{box.stats()};
  std::string prefix = cat("inbound/", in.type, "[", in.tag, "]: ");

  Handshake hs;
  try {
    uint8_t first;
    size_t n = co_await with_timeout(client.socket().async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, use_aw),
                                     std::chrono::seconds(30));
    if (n == 0) co_return;
    if (first == 5) hs = co_await with_timeout(socks5_handshake(client), std::chrono::seconds(30));
    else if (first == 4) hs = co_await with_timeout(socks4_handshake(client), std::chrono::seconds(30));
    else hs = co_await with_timeout(http_handshake(client), std::chrono::seconds(30));
  } catch (const std::exception& e) {
    log_debug(prefix, "handshake from ", peer, ": ", e.what());
    co_return;
  }

  if (hs.kind == Kind::http_forward) {
    try {
      co_await serve_http_forward(client, box, md, std::move(*hs.fwd), std::move(hs.initial), prefix);
    } catch (const std::exception& e) {
      log_debug(prefix, "http: ", e.what());
    }
    client.close();
    co_return;
  }

  // Answer the client before routing: sniffing needs its first bytes, which SOCKS and
  // CONNECT clients only send once the tunnel stands.
  try {
    if (hs.kind == Kind::socks5) co_await client.write(asio::buffer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    else if (hs.kind == Kind::socks4) co_await client.write(asio::buffer("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));
    else if (hs.kind == Kind::http_connect)
      co_await client.write(asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")));
  } catch (const std::exception&) {
    co_return;
  }

  md.dest = hs.dest;
  md.dest_ip = hs.dest.ip;
  if (hs.dest.is_domain()) md.domain = hs.dest.host;
  md.clash_mode = box.mode_lower();
  std::string initial = std::move(hs.initial);
  bool sniffed = false;
  bool override_dest = false;

  auto do_sniff = [&](std::chrono::milliseconds timeout, const std::vector<std::string>& which,
                      bool override) -> awaitable<void> {
    sniffed = true;
    if (initial.empty()) {
      std::string buf(16 * 1024, '\0');
      try {
        size_t n = co_await with_timeout(client.read(asio::buffer(buf)), timeout);
        buf.resize(n);
        initial = std::move(buf);
      } catch (const ProxyError&) {
        // Nothing within the time: a server-first protocol, carry on unsniffed.
      }
    }
    if (auto s = sniff(initial, which)) {
      md.protocol = s->protocol;
      if (!s->domain.empty() && (md.domain.empty() || override)) {
        md.domain = s->domain;
        if (override) override_dest = true;
      }
    }
  };

  Action decision;
  try {
    if (in.sniff) co_await do_sniff(std::chrono::milliseconds(300), {}, in.sniff_override);
    std::function<awaitable<void>(const Action&)> sniff_fn = [&](const Action& a) -> awaitable<void> {
      if (!sniffed) co_await do_sniff(a.sniff_timeout, a.sniffers, false);
    };
    Decision d = co_await decide(box, md, sniff_fn);
    decision = d.action;
    if (d.override_dest) override_dest = true;
  } catch (const std::exception& e) {
    log_debug(prefix, "routing: ", e.what());
    co_return;
  }

  if (decision.kind == Action::reject) {
    log_info(prefix, peer, " -> ", md.dest.to_string(), ": rejected by rule");
    if (decision.drop) client.close();
    else reset(client.socket());
    co_return;
  }
  if (decision.kind == Action::hijack_dns) {
    try {
      co_await serve_dns_tcp(client, std::move(initial));
    } catch (const std::exception& e) {
      log_debug(prefix, "dns: ", e.what());
    }
    co_return;
  }

  Target dest = md.dest;
  if ((override_dest || decision.override_destination) && !md.domain.empty() && md.domain != md.dest.host)
    dest = Target::make(md.domain, md.dest.port);
  Outbound* out = decision.outbound;
  StreamPtr remote;
  bool failed = false;
  try {
    remote = co_await with_timeout(out->dial(dest), std::chrono::seconds(20));
    co_await remote->write(asio::buffer(initial));
  } catch (const BlockedError&) {
    log_info(prefix, peer, " -> ", dest.to_string(), ": blocked by outbound ", out->tag());
    failed = true;
  } catch (const std::exception& e) {
    log_warn(prefix, "connection to ", dest.to_string(), " via ", out->tag(), " failed: ", e.what());
    failed = true;
  }
  if (failed) {
    reset(client.socket());
    co_return;
  }
  log_info(prefix, peer, " -> ", dest.to_string(), " via ", out->tag(),
           out->is_group() ? cat(" (", out->leaf()->tag(), ")") : std::string());
  try {
    co_await relay(client, *remote, box.stats());
  } catch (const std::exception& e) {
    log_debug(prefix, "relay ", dest.to_string(), ": ", e.what());
  }
  remote->close();
  client.close();
}

}  // namespace zc
