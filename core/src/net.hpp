// Byte streams that the core relays between, and the plain TCP pieces under them.
#pragma once
#include <algorithm>
#include <bit>
#include <optional>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <memory>
#include <span>

#include "util.hpp"

namespace zc {

using asio::awaitable;
using asio::ip::tcp;
constexpr auto use_aw = asio::use_awaitable;
// Completion that hands back (error_code, result...) instead of throwing.
constexpr auto as_tuple_aw = asio::experimental::as_tuple(asio::use_awaitable);

// One side of a proxied connection. Every protocol wraps another Stream (or a socket),
// so TLS, shadowsocks and the rest can be stacked freely.
class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes into `buf`; 0 means the peer finished sending. Throws on errors.
  virtual awaitable<size_t> read(asio::mutable_buffer buf) = 0;
  // All of `buf`. An empty buffer lets a protocol send its pending request header.
  virtual awaitable<void> write(asio::const_buffer buf) = 0;
  // We finished sending (half close); reading goes on.
  virtual void shutdown_write() = 0;
  virtual void close() = 0;
  // The plain socket at the bottom when nothing transforms the bytes (zero-copy relay).
  virtual tcp::socket* raw_socket() { return nullptr; }
  // Returns once a read would find something (data, the end, an error), so that an idle
  // connection waits without holding a buffer. A stream that cannot tell returns at once.
  virtual awaitable<void> wait_readable() { co_return; }
  // Bytes the stream has at hand now, without waiting; nullopt when it has none or cannot
  // tell without waiting. The end of the stream and errors are left for the next read.
  virtual std::optional<size_t> read_now(asio::mutable_buffer) { return std::nullopt; }
  // A stream that can read a plain socket straight into its own send buffers, one copy
  // less than a read into the relay's buffer and a write of that. Fixed for the stream's
  // life. write_from moves what `from` has now, up to `max` bytes, once the stream has
  // room: it returns the bytes moved, 0 at the socket's end, or kWouldBlock when the
  // socket had nothing after all (the caller waits until it is readable). Runs on the
  // socket's own thread; the socket is only read (by recvmsg), never waited on.
  static constexpr size_t kWouldBlock = ~size_t{0};
  virtual bool can_write_from() const { return false; }
  virtual awaitable<size_t> write_from(tcp::socket&, size_t) { co_return kWouldBlock; }
};

// The size of the next read of a source into a buffer, from the last read: doubled (up to
// `max`) after a read that filled what it asked for; brought down near what came once
// reads come back far smaller, so that a trickle ties up little; otherwise kept, so that a
// download whose source runs dry now and then does not climb back from `min` each time
// and move its bytes in small pieces meanwhile.
inline size_t next_read_size(size_t cap, size_t got, bool filled, size_t min, size_t max) {
  if (filled) return cap < max ? cap * 2 : cap;
  if (got < cap / 16) return std::max(min, std::bit_ceil(got) * 2);
  return cap;
}

using StreamPtr = std::unique_ptr<Stream>;

// Sends a protocol's request header in front of the first payload so both
// travel in one write (one TLS record); afterwards bytes pass straight through.
class HeaderFirst : public Stream {
 public:
  HeaderFirst(StreamPtr inner, std::string header) : inner_(std::move(inner)), header_(std::move(header)) {}
  awaitable<void> write(asio::const_buffer buf) override {
    if (!header_.empty()) {
      std::string h = std::move(header_);
      header_.clear();
      h.append(static_cast<const char*>(buf.data()), buf.size());
      co_await inner_->write(asio::buffer(h));
      co_return;
    }
    co_await inner_->write(buf);
  }
  awaitable<size_t> read(asio::mutable_buffer buf) override { return inner_->read(buf); }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  awaitable<void> wait_readable() override { return inner_->wait_readable(); }

 protected:
  StreamPtr inner_;
  std::string header_;
};

// Hands out bytes that were read ahead (during a handshake) before those of `inner`.
class PrefixStream : public Stream {
 public:
  PrefixStream(StreamPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  awaitable<size_t> read(asio::mutable_buffer buf) override;
  awaitable<void> write(asio::const_buffer buf) override { return inner_->write(buf); }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  tcp::socket* raw_socket() override { return prefix_.size() == pos_ ? inner_->raw_socket() : nullptr; }
  awaitable<void> wait_readable() override;
  // The prefix is on the reading side: writes, and so writes from a socket, pass through.
  bool can_write_from() const override { return inner_->can_write_from(); }
  awaitable<size_t> write_from(tcp::socket& from, size_t max) override { return inner_->write_from(from, max); }

 private:
  StreamPtr inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

class DeadlineService;

// A coarse deadline: `fire(arg)` runs on the thread of the executor it was armed with,
// once its time has passed (up to a second late), unless disarmed or destroyed first.
// Meant for the long time-outs of connections (the handshake, the dial, a half-closed
// relay): one timer per event loop ticks for all of them, where a timer per connection
// and operation costs an allocation, a timer queue entry and, whenever it is the
// earliest, a system call to arm. Used from its executor's thread only.
class Deadline {
 public:
  using Fire = void (*)(void*);
  Deadline() = default;
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }
  void arm(const asio::any_io_executor& ex, std::chrono::milliseconds after, Fire fire, void* arg);
  void disarm();
  bool armed() const { return owner_ != nullptr; }

 private:
  friend class DeadlineService;
  DeadlineService* owner_ = nullptr;
  Deadline** list_ = nullptr;  // the owner's list this entry is linked into
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  int64_t at_ = 0;
  Fire fire_ = nullptr;
  void* arg_ = nullptr;
};

// Whether a read of the socket would find something now (bytes, its end or an error),
// asked of the kernel without waiting: one system call, where a wait through the event
// loop costs two (re-arming the descriptor, then the poll) and a round of the scheduler.
// Worth it only where the answer is mostly yes: after a read that brought a lot. Leaves
// the socket as it is (a pending reset stays for the read to report).
bool socket_readable_now(int fd);
// Marks the socket drained for the event loop: called right after a read of it found
// nothing (EAGAIN; never later: the loop may have seen new bytes since; a short read does
// not count, its end may be waiting behind it), or before it can hold any bytes at all.
// The next TcpStream::wait_readable then costs no system call.
void note_drained(tcp::socket& s);
// A read at least this large marks a bulk transfer, whose next bytes are mostly there
// already by the time the relay has written the last ones out.
constexpr size_t kBulkRead = 16 * 1024;

class TcpStream : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : sock_(std::move(s)) {}
  awaitable<size_t> read(asio::mutable_buffer buf) override;
  awaitable<void> write(asio::const_buffer buf) override;
  void shutdown_write() override;
  void close() override;
  tcp::socket* raw_socket() override { return &sock_; }
  awaitable<void> wait_readable() override;
  std::optional<size_t> read_now(asio::mutable_buffer buf) override;
  tcp::socket& socket() { return sock_; }
  // Keep-alive (see set_keepalive) for a connection to a server, switched on once the
  // connection has lived kKeepAliveAfter: most connections are over long before, and the
  // four options cost four system calls each. Called on the socket's own thread.
  void keep_alive_later();

 private:
  tcp::socket sock_;
  Deadline keepalive_;
  // The socket has bytes (or its end) to read: wait_readable saw it, or the last read
  // filled its buffer. Such a read goes to the socket at once; an operation through the
  // event loop that completes at once still costs a round of the scheduler.
  bool ready_ = false;
  bool bulk_ = false;      // the last read was a bulk transfer's (kBulkRead)
  int pending_errno_ = 0;  // a failure read_now met, for the next read to throw
};

// Reads exactly buf.size() bytes; throws ProxyError on an early end.
awaitable<void> read_exact(Stream& s, asio::mutable_buffer buf);
// Reads until "\r\n\r\n"; returns the header block and leaves any extra bytes in `rest`.
awaitable<std::string> read_http_head(Stream& s, std::string& rest, size_t limit = 65536);

enum class DnsStrategy { as_is, prefer_ipv4, prefer_ipv6, ipv4_only, ipv6_only };
DnsStrategy parse_strategy(const std::string& s, const std::string& where);
void set_default_strategy(DnsStrategy s);
DnsStrategy default_strategy();

// Addresses of a host name in the order the strategy asks for.
awaitable<std::vector<asio::ip::address>> resolve(const std::string& host, DnsStrategy st);

// TCP keep-alive with probes after five idle minutes.
void set_keepalive(tcp::socket& s);

// For a socket Asio accepted: its descriptor is this process's alone (never duplicated,
// and the core starts no other programs), so closing it takes it out of epoll by itself.
// Asio cannot know that of a descriptor it did not open and would ask epoll to drop it
// first, one system call per connection.
void own_descriptor(tcp::socket& s);
// Takes the next connection off a listening socket into `out` (a closed socket of the
// listener's loop), waiting in the event loop when none is queued. The accept itself makes
// the socket non-blocking and closed on exec, where Asio's would leave a system call
// (FIONBIO) for its first operation; the socket is marked as the core's own as above.
// Returns the accept's error (operation_aborted once the listener closes).
awaitable<std::error_code> accept_connection(tcp::acceptor& acc, tcp::socket& out, tcp::endpoint& peer);
// How long a server connection lives before it asks for keep-alive probes.
constexpr std::chrono::seconds kKeepAliveAfter{30};

// The addresses the core itself listens on (inbounds, controller). A line aimed at one of
// them (a server field, override_address, a detour, a name that resolves there) would have
// the core dial itself: every connection would open another until no descriptor is left.
// tcp_connect refuses them.
void set_own_listeners(std::vector<tcp::endpoint> eps);
// Whether a connection to a:port would reach one of them.
bool is_own_listener(const asio::ip::address& a, uint16_t port);

// Opens a TCP connection to a target (resolving it when it is a name), trying each
// address until one answers within `timeout`; never one of the core's own listeners.
awaitable<tcp::socket> tcp_connect(const Target& t, std::chrono::milliseconds timeout);

// Runs `op` with a deadline; throws ProxyError("timeout") when it passes.
template <typename T>
awaitable<T> with_timeout(awaitable<T> op, std::chrono::milliseconds d);

// Writes the address the SOCKS5 way (ATYP + address + port), also used by shadowsocks.
void put_socks_addr(std::string& out, const Target& t, uint8_t v4 = 1, uint8_t dom = 3, uint8_t v6 = 4,
                    bool port_first = false);

}  // namespace zc

#include <asio/experimental/awaitable_operators.hpp>

namespace zc {
template <typename T>
awaitable<T> with_timeout(awaitable<T> op, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  // The operation's own failure must come through as itself, so it travels as a value.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  auto wrapped = [](awaitable<T> op) -> awaitable<std::pair<std::exception_ptr, std::optional<Value>>> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::make_pair(std::exception_ptr(), std::optional<Value>(std::monostate{}));
      } else {
        Value v = co_await std::move(op);
        co_return std::make_pair(std::exception_ptr(), std::optional<Value>(std::move(v)));
      }
    } catch (...) {
      co_return std::make_pair(std::current_exception(), std::optional<Value>());
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (wrapped(std::move(op)) || timer.async_wait(as_tuple_aw));
  if (r.index() == 1) throw ProxyError("timeout");
  auto& [err, val] = std::get<0>(r);
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<T>) co_return std::move(*val);
}
}  // namespace zc
