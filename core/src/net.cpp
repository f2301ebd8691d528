#include "net.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "local_servers.hpp"

namespace zc {

namespace {
[[noreturn]] void throw_recv_error(int err) {
  if (err == ECONNRESET) throw std::system_error(asio::error::connection_reset);
  throw std::system_error(err, asio::error::get_system_category());
}
// One recv that never waits (EINTR retried).
ssize_t recv_now(int fd, asio::mutable_buffer buf) {
  ssize_t r;
  do r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  return r;
}
}  // namespace

namespace {
bool* read_ready_hint(tcp::socket& s);
}  // namespace

bool socket_readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r > 0;  // POLLIN, or the end or an error (POLLHUP, POLLERR)
}

awaitable<size_t> TcpStream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  if (int e = std::exchange(pending_errno_, 0)) throw_recv_error(e);
  // The socket is tried at once when our last read filled the buffer, or when the reactor
  // has seen it ready since: Asio would try it at once too, and on success resume us
  // through a round of the scheduler; a client's next bytes mostly wait already (its
  // handshake's next message, sent as soon as our answer came). Failing, the read is
  // queued as it would be.
  bool try_now = std::exchange(ready_, false);
  if (!try_now) {
    bool* ready_hint = read_ready_hint(sock_);
    try_now = ready_hint && *ready_hint;
  }
  if (try_now) {
    ssize_t r = recv_now(sock_.native_handle(), buf);
    if (r >= 0) {
      ready_ = static_cast<size_t>(r) == buf.size();
      bulk_ = static_cast<size_t>(r) >= kBulkRead;
      co_return static_cast<size_t>(r);
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_recv_error(errno);
    note_drained(sock_);
  }
  auto [ec, n] = co_await sock_.async_read_some(buf, as_tuple_aw);
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw std::system_error(ec);
  ready_ = n == buf.size();
  bulk_ = n >= kBulkRead;
  co_return n;
}

awaitable<void> TcpStream::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return;
  // Mostly the socket has room: sent at once, without a round through the event loop.
  ssize_t w;
  do w = ::send(sock_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (w < 0 && errno == EINTR);
  if (w < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (errno == EPIPE) throw std::system_error(asio::error::broken_pipe);
      if (errno == ECONNRESET) throw std::system_error(asio::error::connection_reset);
      throw std::system_error(errno, asio::error::get_system_category());
    }
    w = 0;
  }
  if (static_cast<size_t>(w) == buf.size()) co_return;
  co_await asio::async_write(sock_, buf + static_cast<size_t>(w), use_aw);
}

std::optional<size_t> TcpStream::read_now(asio::mutable_buffer buf) {
  // Only after a read that filled its buffer: otherwise the socket was drained and the
  // call would mostly just fail.
  if (!ready_ || buf.size() == 0 || pending_errno_) return std::nullopt;
  ssize_t r = recv_now(sock_.native_handle(), buf);
  if (r > 0) {
    ready_ = static_cast<size_t>(r) == buf.size();
    bulk_ = bulk_ || static_cast<size_t>(r) >= kBulkRead;
    return static_cast<size_t>(r);
  }
  if (r == 0) return std::nullopt;  // the end: the next read sees it again (ready_ stays set)
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    ready_ = false;
    note_drained(sock_);
  } else {
    pending_errno_ = errno;  // a reset is reported once; the next read must still see it
  }
  return std::nullopt;
}

awaitable<void> PrefixStream::wait_readable() {
  if (pos_ < prefix_.size()) co_return;
  co_await inner_->wait_readable();
}

void TcpStream::shutdown_write() {
  std::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

void TcpStream::keep_alive_later() {
  keepalive_.arm(
      sock_.get_executor(), kKeepAliveAfter,
      [](void* p) {
        auto& s = *static_cast<tcp::socket*>(p);
        if (s.is_open()) set_keepalive(s);
      },
      &sock_);
}

void TcpStream::close() {
  keepalive_.disarm();
  std::error_code ec;
  sock_.close(ec);
}

awaitable<size_t> PrefixStream::read(asio::mutable_buffer buf) {
  if (pos_ < prefix_.size()) {
    size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) {
      prefix_.clear();
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->read(buf);
}

// The deadlines of one event loop and the timer that checks them once a second while
// any is armed.
class DeadlineService : public asio::detail::execution_context_service_base<DeadlineService> {
 public:
  explicit DeadlineService(asio::execution_context& ctx)
      : asio::detail::execution_context_service_base<DeadlineService>(ctx) {}

  void shutdown() override {
    for (Deadline** l : {&armed_, &due_})
      while (*l) unlink(*l);
    timer_.reset();
    ticking_ = false;
  }

  void add(Deadline* d, const asio::any_io_executor& ex) {
    link(d, &armed_);
    if (ticking_) return;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex);
    ticking_ = true;
    schedule();
  }

  void unlink(Deadline* d) {
    if (d->prev_) d->prev_->next_ = d->next_;
    else *d->list_ = d->next_;
    if (d->next_) d->next_->prev_ = d->prev_;
    d->prev_ = d->next_ = nullptr;
    d->list_ = nullptr;
    d->owner_ = nullptr;
  }

 private:
  void link(Deadline* d, Deadline** list) {
    d->owner_ = this;
    d->list_ = list;
    d->prev_ = nullptr;
    d->next_ = *list;
    if (*list) (*list)->prev_ = d;
    *list = d;
  }

  void schedule() {
    timer_->expires_after(std::chrono::seconds(1));
    timer_->async_wait([this](const std::error_code& ec) {
      if (!ec) tick();
    });
  }

  void tick() {
    int64_t now = now_ms();
    // Expired entries move to a list of their own before any fires: a fire may disarm
    // or destroy other deadlines, and those leave whichever list holds them.
    for (Deadline* d = armed_; d;) {
      Deadline* next = d->next_;
      if (d->at_ <= now) {
        unlink(d);
        link(d, &due_);
      }
      d = next;
    }
    while (Deadline* d = due_) {
      unlink(d);
      d->fire_(d->arg_);
    }
    if (armed_) schedule();
    else ticking_ = false;
  }

  Deadline* armed_ = nullptr;
  Deadline* due_ = nullptr;
  std::unique_ptr<asio::steady_timer> timer_;
  bool ticking_ = false;
};

void Deadline::arm(const asio::any_io_executor& ex, std::chrono::milliseconds after, Fire fire, void* arg) {
  disarm();
  at_ = now_ms() + after.count();
  fire_ = fire;
  arg_ = arg;
  asio::use_service<DeadlineService>(asio::query(ex, asio::execution::context)).add(this, ex);
}

void Deadline::disarm() {
  if (owner_) owner_->unlink(this);
}

awaitable<void> read_exact(Stream& s, asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = co_await s.read(asio::buffer(p + got, buf.size() - got));
    if (n == 0) throw ProxyError("unexpected end of stream");
    got += n;
  }
}

awaitable<std::string> read_http_head(Stream& s, std::string& rest, size_t limit) {
  std::string buf = std::move(rest);
  rest.clear();
  char tmp[4096];
  size_t scan = 0;
  for (;;) {
    auto e = buf.find("\r\n\r\n", scan);
    if (e != std::string::npos) {
      rest = buf.substr(e + 4);
      buf.resize(e + 4);
      co_return buf;
    }
    scan = buf.size() >= 3 ? buf.size() - 3 : 0;
    if (buf.size() > limit) throw ProxyError("HTTP header too large");
    size_t n = co_await s.read(asio::buffer(tmp));
    if (n == 0) throw ProxyError("connection closed inside an HTTP header");
    buf.append(tmp, n);
  }
}

namespace {
std::atomic<int> g_strategy{static_cast<int>(DnsStrategy::as_is)};
}

DnsStrategy parse_strategy(const std::string& s, const std::string& where) {
  if (s.empty() || s == "as_is") return DnsStrategy::as_is;
  if (s == "prefer_ipv4") return DnsStrategy::prefer_ipv4;
  if (s == "prefer_ipv6") return DnsStrategy::prefer_ipv6;
  if (s == "ipv4_only") return DnsStrategy::ipv4_only;
  if (s == "ipv6_only") return DnsStrategy::ipv6_only;
  throw ConfigError(cat(where, ": unknown domain strategy ", quote(s)));
}
void set_default_strategy(DnsStrategy s) { g_strategy = static_cast<int>(s); }
DnsStrategy default_strategy() { return static_cast<DnsStrategy>(g_strategy.load()); }

namespace {

// getaddrinfo blocks; lookups run on a pool of their own so that one slow name does not
// hold up the others (the resolver built into the io_context runs them one at a time).
asio::thread_pool& lookup_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

std::vector<asio::ip::address> lookup(const std::string& host, DnsStrategy st) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = st == DnsStrategy::ipv4_only ? AF_INET : st == DnsStrategy::ipv6_only ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA)
      throw std::system_error(asio::error::host_not_found, cat("lookup ", host));
    throw ProxyError(cat("lookup ", host, ": ", lower(gai_strerror(rc))));
  }
  std::vector<asio::ip::address> v4, v6;
  for (addrinfo* p = res; p; p = p->ai_next) {
    asio::ip::address a;
    if (p->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
      a = asio::ip::address_v4(ntohl(sa->sin_addr.s_addr));
    } else if (p->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sa->sin6_addr.s6_addr, 16);
      a = asio::ip::address_v6(b, sa->sin6_scope_id);
    } else {
      continue;
    }
    auto& dst = a.is_v4() ? v4 : v6;
    if (std::find(dst.begin(), dst.end(), a) == dst.end()) dst.push_back(a);
  }
  ::freeaddrinfo(res);
  std::vector<asio::ip::address> out;
  if (st == DnsStrategy::prefer_ipv6 || st == DnsStrategy::ipv6_only) {
    out = v6;
    if (st != DnsStrategy::ipv6_only) out.insert(out.end(), v4.begin(), v4.end());
  } else {
    out = v4;
    if (st != DnsStrategy::ipv4_only) out.insert(out.end(), v6.begin(), v6.end());
  }
  if (out.empty()) throw ProxyError(cat("lookup ", host, ": no suitable address"));
  return out;
}

awaitable<std::vector<asio::ip::address>> lookup_task(std::string host, DnsStrategy st) { co_return lookup(host, st); }

}  // namespace

awaitable<std::vector<asio::ip::address>> resolve(const std::string& host, DnsStrategy st) {
  // Named steps on purpose: g++ 12 mishandles non-trivial temporaries inside co_await.
  auto task = lookup_task(host, st);
  auto addrs = co_await asio::co_spawn(lookup_pool(), std::move(task), use_aw);
  co_return addrs;
}

namespace {
namespace ops = asio::detail::socket_ops;
// What Asio knows of a socket beyond its descriptor (whether it has made it non-blocking,
// whether the descriptor may be shared), for the two cases where we know better and it
// would otherwise spend a system call finding out. These flags are Asio's own detail (of
// every release in years); TcpConnect.DialedAndAcceptedSocketsWorkAcrossDescriptorReuse
// checks that sockets marked so still work.
struct SocketImpl : tcp::socket {
  using tcp::socket::impl_;
};
auto& impl_of(tcp::socket& s) { return (s.*(&SocketImpl::impl_)).get_implementation(); }
}  // namespace

void own_descriptor(tcp::socket& s) { impl_of(s).state_ &= static_cast<ops::state_type>(~ops::possible_dup); }

namespace {
// Asio's wait for readability re-arms the descriptor in epoll (EPOLL_CTL_MOD) every time,
// one system call, because it cannot know whether an edge of the edge-triggered
// registration went by unseen. Its reactor keeps a flag per socket for that: every report
// of the socket by epoll sets it, and while it is clear a read is queued without asking the
// kernel anything, any later bytes bringing a new edge. The wait below takes that path,
// clearing the flag itself once the socket is known to have nothing: a read found nothing
// (a short read is not enough: the end or a reset may wait behind its bytes and brings no
// further edge), the socket cannot hold bytes yet, or a poll found nothing.
// The flag is read and written here without the reactor's lock: each of the core's loops is
// run by one thread alone (box.cpp makes them with ASIO_CONCURRENCY_HINT_UNSAFE_IO, which
// already leaves a socket's reactor state to the thread of its loop), so nothing can set the
// flag between a read that found nothing and the clearing that follows it.
using Reactor = asio::detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;
using Speculative = bool[Reactor::max_ops];
// The reactor's per-socket flag is private; an explicit instantiation may name it.
struct SpeculativeTag {
  using type = Speculative DescriptorState::*;
  friend type member(SpeculativeTag);
};
template <typename Tag, typename Tag::type M>
struct Expose {
  friend typename Tag::type member(Tag) { return M; }
};
template struct Expose<SpeculativeTag, &DescriptorState::try_speculative_>;

struct WaitAccess : asio::detail::reactive_socket_service<tcp> {
  using Cancellation = reactor_op_cancellation;
};

// The listening socket's counterpart of SocketImpl: the acceptor keeps it private.
using AcceptorObject = asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>, asio::any_io_executor>;
struct AcceptorObjectTag {
  using type = AcceptorObject tcp::acceptor::*;
  friend type member(AcceptorObjectTag);
};
template struct Expose<AcceptorObjectTag, &tcp::acceptor::impl_>;
auto& impl_of(tcp::acceptor& a) { return (a.*member(AcceptorObjectTag{})).get_implementation(); }

// The reactor's "read may be tried at once" flag of a socket or listener, or nullptr when
// it is not registered (closed) or Asio has not made it non-blocking yet.
template <typename Impl>
bool known_non_blocking(const Impl& impl) {
  return impl.state_ & (ops::user_set_non_blocking | ops::internal_non_blocking);
}
template <typename Socket>
bool* ready_hint_of(Socket& s) {
  auto& impl = impl_of(s);
  if (!impl.reactor_data_ || !known_non_blocking(impl)) return nullptr;
  return &(impl.reactor_data_->*member(SpeculativeTag{}))[Reactor::read_op];
}
bool* read_ready_hint(tcp::socket& s) { return ready_hint_of(s); }

// Takes a descriptor that the call making it (socket, accept4) made non-blocking and closed
// on exec: Asio is told it is non-blocking, as its own native_non_blocking(true) would,
// and that the descriptor is its alone, as for a socket it opened itself. The descriptor
// is closed when that fails.
std::error_code adopt_descriptor(tcp::socket& s, const tcp& protocol, int fd) {
  std::error_code ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  own_descriptor(s);
  impl_of(s).state_ |= ops::internal_non_blocking;
  return ec;
}

// Queues a wait for readability in the reactor without re-arming the descriptor. Only for
// a socket whose flag is clear: the reactor then queues it without trying it.
template <typename Socket, typename Token>
auto async_wait_queued(Socket& s, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&s](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        using Op = asio::detail::reactive_wait_op<Handler, tcp::socket::executor_type>;
        auto& impl = impl_of(s);
        Reactor& reactor = asio::use_service<Reactor>(asio::query(s.get_executor(), asio::execution::context));
        bool cont = asio_handler_cont_helpers::is_continuation(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
        p.p = new (p.v) Op(std::error_code(), handler, s.get_executor());
        if (slot.is_connected())
          p.p->cancellation_key_ = &slot.template emplace<WaitAccess::Cancellation>(&reactor, &impl.reactor_data_,
                                                                                    impl.socket_, Reactor::read_op);
        reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, cont, true);
        p.v = p.p = 0;
      },
      token);
}
}  // namespace

awaitable<std::error_code> accept_connection(tcp::acceptor& acc, tcp::socket& out, tcp::endpoint& peer) {
  if (!impl_of(acc).reactor_data_) co_return asio::error::bad_descriptor;
  if (!known_non_blocking(impl_of(acc))) {
    std::error_code ec;
    acc.non_blocking(true, ec);
    if (ec) co_return ec;
  }
  for (;;) {
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(acc.native_handle(), peer.data(), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(len);
      co_return adopt_descriptor(out, peer.protocol(), fd);
    }
    int e = errno;
    // A connection reset before it was taken is simply gone, as Asio's own accept has it.
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::error_code(e, asio::error::get_system_category());
    // Nothing queued: the next connection brings an edge, so the wait needs no re-arming.
    *ready_hint_of(acc) = false;
    auto [ec] = co_await async_wait_queued(acc, as_tuple_aw);
    if (ec) co_return ec;
  }
}

void note_drained(tcp::socket& s) {
  if (bool* ready_hint = read_ready_hint(s)) *ready_hint = false;
}

awaitable<void> TcpStream::wait_readable() {
  if (ready_) co_return;
  // A bulk download's next bytes have mostly come while the last ones were written out.
  if (bulk_ && !pending_errno_ && socket_readable_now(sock_.native_handle())) {
    ready_ = true;
    co_return;
  }
  // Waited for here rather than in a coroutine of its own: an idle tunnel's two waits would
  // each hold one more frame.
  bool* ready_hint = read_ready_hint(sock_);
  if (ready_hint && *ready_hint) {
    // Seen ready since the last read that found nothing: what came then may still be there.
    if (socket_readable_now(sock_.native_handle())) {
      ready_ = true;
      co_return;
    }
    *ready_hint = false;
  }
  // An error shows in the read after.
  if (ready_hint) co_await async_wait_queued(sock_, as_tuple_aw);
  else co_await sock_.async_wait(tcp::socket::wait_read, as_tuple_aw);
  ready_ = true;
}

void set_keepalive(tcp::socket& s) {
  // A dead server shows within minutes rather than the system's two hours.
  std::error_code ec;
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 300, intvl = 30, cnt = 4;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

namespace {
// Time-outs at least this long may fire up to a second late (see Deadline).
constexpr std::chrono::milliseconds kCoarseFrom{5000};

// Starts the connect and waits until the socket is writable, then reads the result:
// Asio's own connect asks poll(2) once more whether it has finished before doing so.
awaitable<std::error_code> connect_socket(tcp::socket& s, const tcp::endpoint& ep) {
  // Created non-blocking (and closed on exec): no ioctl to make it so afterwards.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return std::error_code(errno, asio::error::get_system_category());
  std::error_code ec = adopt_descriptor(s, ep.protocol(), fd);
  if (ec) co_return ec;
  note_drained(s);  // nothing can have come before the connect
  if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return ec;
  if (errno != EINPROGRESS) co_return std::error_code(errno, asio::error::get_system_category());
  // A near server (loopback, the same host or network) has mostly finished the handshake
  // by the time connect returns: one poll tells, where a wait through the event loop costs
  // a registration change, a round of the loop and the result's query, and leaves the
  // socket watched for writability (a spurious event at every later change).
  pollfd pfd{s.native_handle(), POLLOUT, 0};
  int pr = ::poll(&pfd, 1, 0);
  if (pr == 1 && pfd.revents == POLLOUT) co_return ec;
  if (pr != 1) {
    auto [wec] = co_await s.async_wait(tcp::socket::wait_write, as_tuple_aw);
    if (wec) co_return wec;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err) ec = std::error_code(err, asio::error::get_system_category());
  co_return ec;
}
}  // namespace

namespace {
struct OwnListeners {
  std::mutex mu;
  std::vector<tcp::endpoint> eps;
  std::vector<asio::ip::address> local;  // this machine's addresses, for wildcard listeners
};
OwnListeners& own() {
  static OwnListeners o;
  return o;
}
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}
}  // namespace

void set_own_listeners(std::vector<tcp::endpoint> eps) {
  std::vector<asio::ip::address> local;
  if (std::any_of(eps.begin(), eps.end(), [](auto& e) { return e.address().is_unspecified(); })) {
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) == 0) {
      for (auto* i = ifs; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
          auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
          local.push_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), sa->sin6_addr.s6_addr, b.size());
          local.push_back(asio::ip::address_v6(b, sa->sin6_scope_id));
        }
      }
      freeifaddrs(ifs);
    }
  }
  std::lock_guard lk(own().mu);
  own().eps = std::move(eps);
  own().local = std::move(local);
}

bool is_own_listener(const asio::ip::address& addr, uint16_t port) {
  asio::ip::address a = plain(addr);
  // A connection to the unspecified address goes to this machine's loopback.
  if (a.is_unspecified())
    a = a.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                  : asio::ip::address(asio::ip::address_v6::loopback());
  std::lock_guard lk(own().mu);
  for (auto& ep : own().eps) {
    if (ep.port() != port) continue;
    asio::ip::address l = plain(ep.address());
    if (l == a) return true;
    if (l.is_unspecified()) {
      // Listening on every address: a v4 wildcard takes v4 only, a v6 one both.
      if (l.is_v4() && !a.is_v4()) continue;
      if (a.is_loopback()) return true;
      for (auto& x : own().local)
        if (plain(x) == a) return true;
    }
  }
  return false;
}

awaitable<tcp::socket> tcp_connect(const Target& t, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<asio::ip::address> addrs;
  if (t.ip) addrs.push_back(*t.ip);
  else addrs = co_await with_timeout(resolve(t.host, default_strategy()), timeout);
  if (t.line_server) addrs = usable_server_addresses(t.host, std::move(addrs));
  std::exception_ptr last, own;
  for (auto& a : addrs) {
    if (is_own_listener(a, t.port)) {
      own = std::make_exception_ptr(ProxyError(cat("dial tcp ", tcp::endpoint(a, t.port),
                                                   ": refused, the core's own listening address (a forwarding loop)")));
      continue;
    }
    tcp::socket s(ex);
    try {
      if (timeout >= kCoarseFrom) {
        // A connect that takes this long is cancelled by a coarse deadline: no timer of
        // its own for the common connect that answers within milliseconds.
        Deadline d;
        d.arm(
            ex, timeout,
            [](void* p) {
              std::error_code ec;
              static_cast<tcp::socket*>(p)->cancel(ec);
            },
            &s);
        tcp::endpoint ep(a, t.port);
        std::error_code ec = co_await connect_socket(s, ep);
        if (ec == asio::error::operation_aborted && !d.armed()) throw ProxyError("timeout");
        if (ec) throw std::system_error(ec);
      } else {
        co_await with_timeout(s.async_connect(tcp::endpoint(a, t.port), use_aw), timeout);
      }
      s.set_option(tcp::no_delay(true));
      co_return s;
    } catch (const std::system_error& e) {
      last = std::make_exception_ptr(
          ProxyError(cat("dial tcp ", tcp::endpoint(a, t.port), ": ", lower(e.code().message()))));
    } catch (...) {
      last = std::make_exception_ptr(ProxyError(cat("dial tcp ", tcp::endpoint(a, t.port), ": i/o timeout")));
    }
  }
  // The loop is the reason worth reading, not another address's refusal.
  std::rethrow_exception(own ? own : last);
}

void put_socks_addr(std::string& out, const Target& t, uint8_t v4, uint8_t dom, uint8_t v6, bool port_first) {
  auto port = [&] {
    out.push_back(static_cast<char>(t.port >> 8));
    out.push_back(static_cast<char>(t.port & 0xFF));
  };
  if (port_first) port();
  if (t.ip && t.ip->is_v4()) {
    out.push_back(static_cast<char>(v4));
    auto b = t.ip->to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (t.ip) {
    out.push_back(static_cast<char>(v6));
    auto b = t.ip->to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (t.host.size() > 255) throw ProxyError("domain name too long");
    out.push_back(static_cast<char>(dom));
    out.push_back(static_cast<char>(t.host.size()));
    out += t.host;
  }
  if (!port_first) port();
}

}  // namespace zc
