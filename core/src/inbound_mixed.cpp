// The mixed inbound: SOCKS5, SOCKS4(a), HTTP CONNECT and absolute-form HTTP on one port,
// told apart by the first byte; then routing and the relay.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "box.hpp"
#include "dns.hpp"
#include "http_forward.hpp"
#include "inbound_parse.hpp"
#include "log.hpp"
#include "relay_bufs.hpp"
#include "sniff.hpp"

namespace zc {
namespace {

// A browser keeps hundreds of idle connections open, a download wants big reads: the
// buffer is taken only once the stream has something to read, starts small, doubles
// whenever a read fills it, is given back whenever a read drains the source (to the
// thread's cache, relay_bufs.hpp), and shrinks when reads come back small again, so an
// idle tunnel holds no buffer at all.
constexpr size_t kRelayBufMin = RelayBufs::kMin;
constexpr size_t kRelayBufMax = RelayBufs::kMax;
// Between two plain sockets a direction that fills a buffer this big is a bulk transfer:
// from then on splice(2) moves its bytes in the kernel. Short exchanges never pay for
// the pipes.
constexpr size_t kSpliceFrom = 64 * 1024;

// Shared by the two directions of one relay (same thread): when they last moved bytes
// and how many have finished.
struct RelayClock {
  int64_t last = now_ms();
  int finished = 0;
};

// How long a half-finished relay may stand still.
constexpr int64_t kHalfClosedIdleMs = 120 * 1000;

awaitable<void> splice_pump(tcp::socket& from, tcp::socket& to, std::atomic<uint64_t>& counter, RelayClock& clock);

awaitable<void> pump(Stream& from, Stream& to, std::atomic<uint64_t>& counter, RelayClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  size_t cap = kRelayBufMin;
  // The buffer held, of `cap` bytes; the thread keeps it for the next read once given back.
  struct Held {
    std::unique_ptr<char[]> p;
    size_t size = 0;
    void give_back() { RelayBufs::put(std::move(p), size); }
    ~Held() { give_back(); }
  } buf;
  tcp::socket *raw_from = nullptr, *raw_to = nullptr;
  try {
    // From a plain socket into a stream that reads it into its own send buffers: no
    // relay buffer, and each byte copied once fewer.
    tcp::socket* sock = to.can_write_from() ? from.raw_socket() : nullptr;
    // The client's first bytes have mostly left with the request header already: a read
    // now would mostly find nothing.
    if (sock) co_await from.wait_readable();
    while (sock) {
      size_t n = co_await to.write_from(*sock, kRelayBufMax);
      if (n == Stream::kWouldBlock) {
        auto [ec] = co_await sock->async_wait(tcp::socket::wait_read, as_tuple_aw);
        if (ec == asio::error::operation_aborted) throw std::system_error(ec);
        continue;  // any other error shows in the next read
      }
      if (n == 0) break;
      counter.fetch_add(n, std::memory_order_relaxed);
      clock.last = now_ms();
    }
    while (!sock) {
      if (!buf.p) {
        co_await from.wait_readable();
        buf.p = RelayBufs::get(cap, ex);
        buf.size = cap;
      }
      size_t n = co_await from.read(asio::buffer(buf.p.get(), cap));
      if (n == 0) break;
      co_await to.write(asio::buffer(buf.p.get(), n));
      counter.fetch_add(n, std::memory_order_relaxed);
      clock.last = now_ms();
      if (n == cap) {
        if (cap >= kSpliceFrom && (raw_from = from.raw_socket()) && (raw_to = to.raw_socket())) break;
        if (size_t next = next_read_size(cap, n, true, kRelayBufMin, kRelayBufMax); next != cap) {
          cap = next;
          buf.give_back();
          buf.p = RelayBufs::get(cap, ex);
          buf.size = cap;
        }
      } else {
        // The source is drained: the next bytes are waited for without a buffer, of a size
        // kept for them unless reads have become small.
        buf.give_back();
        cap = next_read_size(cap, n, false, kRelayBufMin, kRelayBufMax);
      }
    }
  } catch (...) {
    to.shutdown_write();
    ++clock.finished;
    throw;
  }
  if (raw_from && raw_to) {
    buf.give_back();
    co_await splice_pump(*raw_from, *raw_to, counter, clock);
    co_return;
  }
  // When the other direction has finished too, the relay closes both sockets next, and
  // the close sends the same FIN: one system call less per connection.
  if (clock.finished == 0) to.shutdown_write();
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
  // Asio has made both non-blocking for its own operations; asking again costs a call.
  if (!from.native_non_blocking()) from.native_non_blocking(true);
  if (!to.native_non_blocking()) to.native_non_blocking(true);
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
  std::string initial;                // bytes for the remote that were read along with the request
  std::optional<ForwardRequest> fwd;  // plain HTTP proxying
};

// Bytes from the client that no parser has taken yet.
struct ClientBytes {
  std::string buf;
  // Appends what the socket has (one read); false at the end of the stream.
  awaitable<bool> more(Stream& c) {
    size_t old = buf.size();
    buf.resize(old + 4096);
    size_t n = co_await c.read(asio::buffer(buf.data() + old, 4096));
    buf.resize(old + n);
    co_return n > 0;
  }
  // Runs `parse` until it decides, reading as needed; sends its reply; drops what it took.
  template <typename Parse>
  awaitable<void> take(Stream& c, Parse parse) {
    for (;;) {
      HeadParse r = parse(std::string_view(buf));
      if (r.status == HeadParse::need_more) {
        if (!co_await more(c)) throw ProxyError("unexpected end of stream");
        continue;
      }
      if (!r.reply.empty()) co_await c.write(asio::buffer(r.reply));
      if (r.status == HeadParse::refused) throw ProxyError(r.error);
      buf.erase(0, r.consumed);
      co_return;
    }
  }
};

// Reads and answers the request head; nullopt when the client left without a byte.
awaitable<std::optional<Handshake>> client_handshake(Stream& c) {
  ClientBytes in;
  if (!co_await in.more(c)) co_return std::nullopt;
  Handshake hs{Kind::socks5, {}, {}, {}};
  uint8_t first = static_cast<uint8_t>(in.buf[0]);
  if (first == 5) {
    co_await in.take(c, [](std::string_view b) { return parse_socks5_greeting(b); });
    co_await in.take(c, [&](std::string_view b) { return parse_socks5_request(b, hs.dest); });
  } else if (first == 4) {
    hs.kind = Kind::socks4;
    co_await in.take(c, [&](std::string_view b) { return parse_socks4_request(b, hs.dest); });
  } else {
    HttpProxyRequest req;
    co_await in.take(c, [&](std::string_view b) { return parse_http_proxy_request(b, req); });
    hs.dest = req.dest;
    hs.kind = req.fwd ? Kind::http_forward : Kind::http_connect;
    hs.fwd = std::move(req.fwd);
  }
  // Bytes the client sent along with its request belong to the remote.
  if (!in.buf.empty()) hs.initial = std::move(in.buf);  // else the read buffer just goes
  co_return hs;
}

void reset(tcp::socket& s) {
  std::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace

namespace {

// Resumes one waiting coroutine when told to, from the same thread: a wait that needs no
// timer (a timer armed for "never" still takes a queue entry and, alone, a system call).
class Wakeup {
 public:
  awaitable<void> wait() {
    return asio::async_initiate<decltype(use_aw), void()>(
        [this](auto handler) { waiter_ = std::make_unique<Waiter<decltype(handler)>>(std::move(handler)); }, use_aw);
  }
  void wake() {
    if (auto w = std::move(waiter_)) w->post();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post() = 0;
  };
  template <typename H>
  struct Waiter : Base {
    explicit Waiter(H h) : h(std::move(h)) {}
    void post() override {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, std::move(h));
    }
    H h;
  };
  std::unique_ptr<Base> waiter_;
};

}  // namespace

// The two directions run as coroutines of their own; this one waits for them. Hand-made
// rather than with awaitable operators, whose machinery costs each idle tunnel kilobytes,
// and so that a direction that fails ends the relay at once (the other is cancelled)
// instead of leaving it open until the half-closed time-out.
awaitable<void> relay(Stream& client, Stream& remote, Stats& st) {
  auto ex = co_await asio::this_coro::executor;
  struct State {
    RelayClock clock;
    int running = 2;
    bool stopping = false;
    std::exception_ptr error;
    Wakeup done;
    Deadline idle;  // armed once one direction has finished
    asio::cancellation_signal stop[2];
    asio::any_io_executor ex;

    void stop_all() {
      stopping = true;
      for (auto& s : stop) s.emit(asio::cancellation_type::terminal);
    }
    // Once one side has finished, the other must keep moving: a peer that vanished (a
    // suspended laptop, a changed network) would otherwise pin the connection for hours.
    void watch() {
      int64_t left = clock.last + kHalfClosedIdleMs - now_ms();
      if (left <= 0) return stop_all();
      idle.arm(
          ex, std::chrono::milliseconds(left), [](void* p) { static_cast<State*>(p)->watch(); }, this);
    }
  } state;
  state.ex = ex;
  auto finished = [&state](int i) {
    return [&state, i](std::exception_ptr e) {
      --state.running;
      if (e && !state.error) {
        state.error = e;
        state.stop[1 - i].emit(asio::cancellation_type::terminal);
      }
      if (state.running == 0) {
        state.idle.disarm();
        state.done.wake();
      } else if (!state.stopping) {
        state.watch();
      }
    };
  };
  asio::co_spawn(ex, pump(client, remote, st.up, state.clock),
                 asio::bind_cancellation_slot(state.stop[0].slot(), finished(0)));
  asio::co_spawn(ex, pump(remote, client, st.down, state.clock),
                 asio::bind_cancellation_slot(state.stop[1].slot(), finished(1)));
  co_await state.done.wait();
  if (state.error && !state.stopping) std::rethrow_exception(state.error);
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

namespace {

// What a connection keeps while its relay runs. Everything else (the handshake, routing,
// dialing) lives in open_tunnel's coroutine frame, which is gone by then: a frame keeps
// every local and awaiter of its body, and idle tunnels are many.
struct Tunnel {
  explicit Tunnel(tcp::socket s) : client(std::move(s)) {}
  TcpStream client;
  StreamPtr remote;
  const std::string* prefix = nullptr;  // the inbound's, for the log
  Target dest;
};

// The time limits of a connection's handshake and dial. When one passes, the signal
// (bound to the connection's coroutine) cancels whatever operation the coroutine waits in,
// however deep in an outbound's dial; every later wait of the coroutine fails too.
struct ConnLimit {
  asio::cancellation_signal signal;
  Deadline deadline;
  bool passed = false;

  void arm(const asio::any_io_executor& ex, std::chrono::milliseconds d) {
    deadline.arm(
        ex, d,
        [](void* p) {
          auto* c = static_cast<ConnLimit*>(p);
          c->passed = true;
          c->signal.emit(asio::cancellation_type::terminal);
        },
        this);
  }
  // What to log for a failure: a cancelled operation was the time limit.
  const char* why(const std::exception& e) const { return passed ? "timeout" : e.what(); }
};

// Serves the connection up to its relay: returns the tunnel to relay, or null when the
// connection was answered and ended here (refused, forwarded HTTP, DNS, a failed dial).
awaitable<std::unique_ptr<Tunnel>> open_tunnel(tcp::socket sock, Box& box, const InboundConfig& in, tcp::endpoint peer,
                                               ConnLimit& limit) {
  std::unique_ptr<Tunnel> none;
  auto ex = sock.get_executor();
  Metadata md;
  md.inbound = in.tag;
  std::error_code ec;
  if (peer.port() == 0) peer = sock.remote_endpoint(ec);
  md.src_ip = peer.address();
  md.src_port = peer.port();
  // No Nagle: set on the listening socket, which the accepted ones inherit it from.
  auto tunnel = std::make_unique<Tunnel>(std::move(sock));
  TcpStream& client = tunnel->client;
  const std::string& prefix = in.log_prefix;

  Handshake hs;
  try {
    limit.arm(ex, std::chrono::seconds(30));
    auto got = co_await client_handshake(client);
    limit.deadline.disarm();
    if (!got) co_return none;
    hs = std::move(*got);
  } catch (const std::exception& e) {
    log_debug(prefix, "handshake from ", peer, ": ", limit.why(e));
    co_return none;
  }

  if (hs.kind == Kind::http_forward) {
    try {
      co_await serve_http_forward(client, box, md, std::move(*hs.fwd), std::move(hs.initial), prefix);
    } catch (const std::exception& e) {
      log_debug(prefix, "http: ", e.what());
    }
    client.close();
    co_return none;
  }

  // Answer the client before routing: sniffing needs its first bytes, which SOCKS and
  // CONNECT clients only send once the tunnel stands.
  try {
    if (hs.kind == Kind::socks5) co_await client.write(asio::buffer("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    else if (hs.kind == Kind::socks4) co_await client.write(asio::buffer("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));
    else if (hs.kind == Kind::http_connect)
      co_await client.write(asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")));
  } catch (const std::exception&) {
    co_return none;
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
    co_return none;
  }

  if (decision.kind == Action::reject) {
    log_info(prefix, peer, " -> ", md.dest.to_string(), ": rejected by rule");
    if (decision.drop) client.close();
    else reset(client.socket());
    co_return none;
  }
  if (decision.kind == Action::hijack_dns) {
    try {
      co_await serve_dns_tcp(client, std::move(initial));
    } catch (const std::exception& e) {
      log_debug(prefix, "dns: ", e.what());
    }
    co_return none;
  }

  Target dest = md.dest;
  if ((override_dest || decision.override_destination) && !md.domain.empty() && md.domain != md.dest.host)
    dest = Target::make(md.domain, md.dest.port);
  Outbound* out = decision.outbound;
  StreamPtr remote;
  bool failed = false;
  try {
    limit.arm(ex, std::chrono::seconds(20));
    remote = co_await out->dial(dest);
    limit.deadline.disarm();
    if (initial.empty()) {
      // A SOCKS or CONNECT client sends its first bytes while we connect: taken now, they
      // leave with the protocol's request header in one packet (one TLS record) instead
      // of the header alone and the payload after it. Nothing there: the header goes
      // alone, as a server-speaks-first protocol needs.
      thread_local char early[16 * 1024];  // used between two suspensions only
      ssize_t n = ::recv(client.socket().native_handle(), early, sizeof early, MSG_DONTWAIT);
      if (n > 0) initial.assign(early, static_cast<size_t>(n));
      else if (n < 0 && errno == EAGAIN) note_drained(client.socket());
    }
    co_await remote->write(asio::buffer(initial));
    std::string().swap(initial);  // sent: the tunnel holds no copy while it lives
  } catch (const BlockedError&) {
    log_info(prefix, peer, " -> ", dest.to_string(), ": blocked by outbound ", out->tag());
    failed = true;
  } catch (const std::exception& e) {
    log_warn(prefix, "connection to ", dest.to_string(), " via ", out->tag(), " failed: ", limit.why(e));
    failed = true;
  }
  if (failed) {
    reset(client.socket());
    co_return none;
  }
  if (Log::enabled(Level::info))  // the arguments alone cost more than the rest of the set-up
    log_info(prefix, peer, " -> ", dest.to_string(), " via ", out->tag(),
             out->is_group() ? cat(" (", out->leaf()->tag(), ")") : std::string());
  tunnel->remote = std::move(remote);
  tunnel->prefix = &prefix;
  tunnel->dest = dest;
  co_return tunnel;
}

}  // namespace

static awaitable<void> serve_mixed(tcp::socket sock, Box& box, const InboundConfig& in, tcp::endpoint peer,
                                   ConnLimit& limit) {
  box.stats().open++;
  struct Dec {
    Stats& s;
    ~Dec() { s.open--; }
  } dec{box.stats()};
  std::unique_ptr<Tunnel> t = co_await open_tunnel(std::move(sock), box, in, peer, limit);
  if (!t) co_return;
  try {
    co_await relay(t->client, *t->remote, box.stats());
  } catch (const std::exception& e) {
    log_debug(*t->prefix, "relay ", t->dest.to_string(), ": ", e.what());
  }
  t->remote->close();
  t->client.close();
}

void spawn_mixed(tcp::socket sock, Box& box, const InboundConfig& in, tcp::endpoint peer) {
  // The limit lives in the completion handler: it outlives the coroutine bound to it.
  auto limit = std::make_unique<ConnLimit>();
  ConnLimit& l = *limit;
  auto ex = sock.get_executor();
  asio::co_spawn(ex, serve_mixed(std::move(sock), box, in, peer, l),
                 asio::bind_cancellation_slot(l.signal.slot(), [limit = std::move(limit)](std::exception_ptr) {}));
}

}  // namespace zc
