// A QUIC client connection (ngtcp2 with GnuTLS, nghttp3 for HTTP/3) on one of the core's
// event loops: one UDP socket per connection, its timers on that loop. It offers an
// HTTP/3 request (for a protocol's authentication) and raw bidirectional streams as
// Streams, so that protocols framing their own bytes on QUIC streams (hysteria2) relay
// like any other line. Streams may be used from any event loop; their operations run on
// the connection's own.
#pragma once
#include <algorithm>
#include <map>
#include <memory>

#include "hy2_proto.hpp"
#include "net.hpp"

namespace zc {

struct QuicOptions {
  asio::ip::address server_ip;
  std::vector<uint16_t> ports;  // one port, or the set the client hops across
  std::chrono::milliseconds hop_interval{30000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{10000};
  // TLS 1.3: the name sent and checked (empty: the server address is checked), the
  // certificates trusted besides the system's, or no check at all.
  std::string server_name;
  std::string check_name;
  bool insecure = false;
  std::string extra_ca_pem;
  std::vector<std::string> alpn;
  std::shared_ptr<const hy2::Salamander> obfs;
  // Send no faster than this many bytes per second (0: the congestion controller alone),
  // with BBR under it; without a rate the library's default (CUBIC) decides.
  uint64_t fixed_send_rate = 0;
};

struct H3Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
};

class QuicConn;

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  // A connection that lives on `ioc`; start() connects it.
  static std::shared_ptr<QuicConn> create(asio::io_context& ioc, QuicOptions opts);
  virtual ~QuicConn() = default;

  // The handshake, on the connection's loop; throws ProxyError with the reason.
  virtual awaitable<void> handshake() = 0;
  // One HTTP/3 request without a body; returns the response head (its body is dropped).
  virtual awaitable<H3Response> request(std::vector<std::pair<std::string, std::string>> headers) = 0;
  // A new bidirectional stream; waits while the server's stream limit is reached.
  virtual awaitable<StreamPtr> open_stream() = 0;
  // Ends the connection with `reason` for everything still waiting on it.
  virtual void fail(const std::string& reason) = 0;
  virtual bool failed() const = 0;
  // Stops the fixed-rate sender (the server asked the client to use congestion control).
  virtual void set_send_rate(uint64_t bytes_per_second) = 0;
  virtual asio::io_context& context() = 0;
  // What the connection uses of the kernel's UDP offloads (for the log).
  virtual std::string offloads() const = 0;
};

// Whether stream bytes that just came for a waiting reader wait a moment for more to join
// them (up to the connection's gather time) rather than wake it now. A server sending many
// streams at once takes turns between them, a packet each, so each stream's bytes come in
// pieces of about a packet; handed over one by one, every 1.4 KB cost a wake-up of the
// reader, a write to the client's socket and a wake-up of the client. Gathered are only
// bytes that follow others closely (`gap_ns` since the last came, under `quiet_ns`), while
// they are fewer than `enough` and leave room in the reader's buffer (`room`), and never
// the stream's end: the first bytes after a pause, such as an answer to a request, go at once.
inline bool gather_more(uint64_t gap_ns, uint64_t quiet_ns, size_t have, size_t room, size_t enough, bool fin) {
  return !fin && gap_ns < quiet_ns && have < room && have < enough;
}

// The fixed-rate sender keeps the last two packets of its congestion window for the moment
// acknowledgements stop coming, and then sends them at once rather than waiting for the
// probe timeout.
//
// A server that reads a burst of packets at once answers it with one ACK. Lose that ACK (one
// in twenty at 5 % loss) while the burst filled the window, and the sender has nothing it
// may send for the server to acknowledge: it waited for its probe timeout, which the
// server's ACK delay (25 ms) makes a hundred round trips on a short path, and backed off
// from there. Two packets are answered at once (a receiver acknowledges every second
// ack-eliciting packet), and sending them early costs nothing: they carry new data within
// the window.
//
// So, while the window has no more than the reserve left and at least as much is in flight
// (fewer packets would get no ACK of their own, the server waiting its ACK delay for a
// second one; and a window of a packet or two would never be used), new stream data waits (hold);
// once nothing has come from the server for a little more than a round trip since it began
// to wait (due), the reserve goes out (fire), once until something comes again (received).
// Times in nanoseconds.
class AckProbe {
 public:
  static constexpr size_t kPackets = 2;
  static constexpr uint64_t kMinWait = 1000000;  // the timer granularity of loss recovery

  bool hold(uint64_t cwnd_left, uint64_t in_flight, size_t packet) const {
    return !probing_ && cwnd_left <= kPackets * packet && in_flight >= kPackets * packet;
  }
  // A flush held new data back at `now`.
  void held(uint64_t now) {
    if (!since_) since_ = now;
  }
  void received() {
    since_ = 0;
    spent_ = false;
  }
  // When the reserve goes out unless something comes first; 0: nothing waits, or the
  // reserve has gone out since the last datagram.
  uint64_t due(uint64_t srtt, uint64_t rttvar) const {
    return since_ && !spent_ ? since_ + srtt + std::max<uint64_t>(4 * rttvar, kMinWait) : 0;
  }
  // The timer at `now`: whether the reserve goes out now (the caller flushes with it).
  bool fire(uint64_t now, uint64_t srtt, uint64_t rttvar) {
    uint64_t at = due(srtt, rttvar);
    if (!at || now < at) return false;
    spent_ = true;
    return true;
  }
  // While set, hold() holds nothing back.
  void probing(bool on) { probing_ = on; }

 private:
  uint64_t since_ = 0;
  bool spent_ = false, probing_ = false;
};

// Runs `op` on the connection's loop and resumes the caller on its own.
template <typename T>
awaitable<T> on_loop(asio::io_context& ioc, awaitable<T> op) {
  if (ioc.get_executor().running_in_this_thread()) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(ioc, std::move(op), use_aw);
}
inline awaitable<void> on_loop(asio::io_context& ioc, awaitable<void> op) {
  if (ioc.get_executor().running_in_this_thread()) {
    co_await std::move(op);
    co_return;
  }
  co_await asio::co_spawn(ioc, std::move(op), use_aw);
}

}  // namespace zc
