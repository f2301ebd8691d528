#include "quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <unordered_map>

#include "log.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zc {
namespace {

using asio::ip::udp;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

constexpr uint64_t ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1000000ull; }

// Per stream: how much of the peer's data we hold unread is capped by the flow-control
// window we give it; how much of ours waits for acknowledgement, by this.
constexpr uint64_t kStreamWindow = 4u << 20;
constexpr uint64_t kConnWindow = 24u << 20;
constexpr size_t kSendLimit = 2u << 20;
// Of that, how much may wait unsent. A writer that could run 2 MiB ahead of what goes
// out had each byte copied in, left to fall out of the CPU's caches, and read back from
// memory for its packet; a quarter MiB ahead it is still cached when ngtcp2 copies it.
constexpr size_t kUnsentLimit = 256u << 10;
// And all streams of a connection together: fifty uploads each a quarter MiB ahead had
// 12 MiB waiting, out of the caches again, and the send blocks it took grew the heap by
// as much. This is what the thread's pool of send blocks holds.
constexpr size_t kConnUnsentLimit = 1u << 20;
constexpr size_t kMaxBatch = 48;  // packets per GSO send (the kernel takes up to 64)
// One GSO send is one UDP datagram to the kernel until the device splits it: all of it
// must fit a datagram's 16-bit length (48 packets of 1452 bytes do not: EMSGSIZE).
constexpr size_t kMaxGsoBytes = 65507;
constexpr size_t kPaceQuanta = 4;  // send quanta a late wake-up may send at once
// Bytes for a waiting reader that come right behind others (within kGatherQuiet) are
// gathered for up to kGatherWait, up to kGatherBytes (see gather_more). A millisecond is
// little beside a network's round trip, and what a TLS line's record costs in waiting for
// its last bytes at a few MB/s per stream; at fifty downloads at once it took the core's
// CPU per GiB to half and raised what they carried by half (a quarter millisecond gathered
// too little to tell).
constexpr auto kGatherWait = std::chrono::milliseconds(1);
constexpr uint64_t kGatherQuiet = 2000000;  // ns
constexpr size_t kGatherBytes = 16384;

// A wake-up for the coroutines of the connection's loop that wait on it: a timer that
// never expires, whose cancel() wakes every waiter. Its expiry is set once: setting it
// again would wake the other waiters too.
struct Signal {
  explicit Signal(asio::io_context& ioc) : t(ioc, asio::steady_timer::time_point::max()) {}
  asio::steady_timer t;
  awaitable<void> wait() {
    co_await t.async_wait(as_tuple_aw);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw ProxyError("cancelled");
  }
  void wake() { t.cancel(); }
};

// Blocks of `Size` bytes kept by the loop's thread (every stream of its connections
// runs there), at most `Keep` of them: many streams moving data at once would
// otherwise have the heap grow and shrink under them, each fresh block paged in anew
// by the first copy into it. Once the thread's connections have no stream open for a
// while, the pool lets go of all of them (release_idle_memory).
template <size_t Size, size_t Keep>
struct BlockPool {
  static void release() { std::vector<std::unique_ptr<uint8_t[]>>().swap(kept()); }
  static std::unique_ptr<uint8_t[]> get() {
    auto& p = kept();
    if (p.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[Size]);
    auto b = std::move(p.back());
    p.pop_back();
    return b;
  }
  static void put(std::unique_ptr<uint8_t[]> b) {
    if (b && kept().size() < Keep) kept().push_back(std::move(b));
  }

 private:
  static std::vector<std::unique_ptr<uint8_t[]>>& kept() {
    thread_local std::vector<std::unique_ptr<uint8_t[]>> p;
    return p;
  }
};

// Bytes handed to ngtcp2 must stay where they are until acknowledged (it keeps pointers
// for retransmission), so the send buffer is a queue of fixed blocks that never move.
class SendBuffer {
 public:
  static constexpr size_t kBlock = 16384;
  void append(const uint8_t* p, size_t n) {
    while (n) {
      size_t at = static_cast<size_t>(end_ - base_);
      if (at == blocks_.size() * kBlock) blocks_.push_back(get_block());
      size_t off = at % kBlock, k = std::min(n, kBlock - off);
      std::memcpy(blocks_[at / kBlock].get() + off, p, k);
      p += k;
      n -= k;
      end_ += k;
    }
  }
  // The unsent bytes as up to `max` pieces.
  size_t unsent(ngtcp2_vec* v, size_t max) const {
    size_t cnt = 0;
    uint64_t pos = sent_;
    while (pos < end_ && cnt < max) {
      size_t at = static_cast<size_t>(pos - base_), off = at % kBlock;
      size_t k = static_cast<size_t>(std::min<uint64_t>(kBlock - off, end_ - pos));
      v[cnt].base = blocks_[at / kBlock].get() + off;
      v[cnt].len = k;
      ++cnt;
      pos += k;
    }
    return cnt;
  }
  void sent(size_t n) { sent_ += n; }
  void acked(uint64_t upto) {
    acked_ = std::max(acked_, upto);
    while (!blocks_.empty() && base_ + kBlock <= acked_) {
      put_block(std::move(blocks_.front()));
      blocks_.pop_front();
      base_ += kBlock;
    }
    if (acked_ == end_ && !blocks_.empty() && base_ + kBlock > end_) {
      // All acknowledged in a partly filled block: start the next write on a fresh one.
      for (auto& b : blocks_) put_block(std::move(b));
      blocks_.clear();
      base_ = end_;
    }
  }
  // Room for up to `n` bytes behind the end, as up to `max` pieces of blocks taken for
  // them now; commit(k) then makes the first k of those bytes the buffer's own. Blocks the
  // commits leave unused stay for the next bytes, until trim() gives them back.
  size_t tail(iovec* v, size_t n, size_t max) {
    size_t cnt = 0;
    uint64_t pos = end_;
    while (n && cnt < max) {
      size_t at = static_cast<size_t>(pos - base_);
      if (at == blocks_.size() * kBlock) blocks_.push_back(get_block());
      size_t off = at % kBlock, k = std::min(n, kBlock - off);
      v[cnt].iov_base = blocks_[at / kBlock].get() + off;
      v[cnt].iov_len = k;
      ++cnt;
      pos += k;
      n -= k;
    }
    return cnt;
  }
  void commit(size_t k) { end_ += k; }
  void trim() {
    size_t need = static_cast<size_t>(end_ - base_ + kBlock - 1) / kBlock;
    while (blocks_.size() > need) {
      put_block(std::move(blocks_.back()));
      blocks_.pop_back();
    }
  }
  bool has_unsent() const { return sent_ < end_; }
  size_t unsent_bytes() const { return static_cast<size_t>(end_ - sent_); }
  size_t held() const { return static_cast<size_t>(end_ - acked_); }
  uint64_t end() const { return end_; }
  ~SendBuffer() {
    for (auto& b : blocks_) put_block(std::move(b));
  }
  SendBuffer() = default;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;
  // A megabyte: what an upload's blocks in use swing by between acknowledgements (256
  // blocks kept 4 MiB after every bulk upload and did not carry it faster).
  using Pool = BlockPool<kBlock, 64>;

 private:
  static std::unique_ptr<uint8_t[]> get_block() { return Pool::get(); }
  static void put_block(std::unique_ptr<uint8_t[]> b) { Pool::put(std::move(b)); }
  std::deque<std::unique_ptr<uint8_t[]>> blocks_;
  uint64_t base_ = 0, end_ = 0, sent_ = 0, acked_ = 0;
};

// Stream bytes received and not yet read: a queue of blocks, so that each byte is copied
// once in and once out however far the server runs ahead of the reader. (One string with
// a read position grows by its consumed front as long as the reader never quite catches
// up, and every growth copies all of it.) A drained queue holds no memory.
class RecvBuffer {
 public:
  void append(const uint8_t* p, size_t n) {
    size_ += n;
    while (n) {
      if (q_.empty() || q_.back().end == q_.back().cap) {
        // A small answer gets a small block; a backlog, large ones.
        size_t cap = size_ - n == 0 && n < kSmall ? kSmall : kBlock;
        if (head_ && head_ == q_.size()) {
          q_.clear();
          head_ = 0;
        }
        q_.push_back({cap == kBlock ? get_block() : std::unique_ptr<uint8_t[]>(new uint8_t[cap]), cap, 0, 0});
      }
      Block& b = q_.back();
      size_t k = std::min(n, b.cap - b.end);
      std::memcpy(b.d.get() + b.end, p, k);
      b.end += k;
      p += k;
      n -= k;
    }
  }
  size_t take(uint8_t* out, size_t max) {
    size_t got = 0;
    while (got < max && head_ < q_.size()) {
      Block& b = q_[head_];
      size_t k = std::min(max - got, b.end - b.begin);
      std::memcpy(out + got, b.d.get() + b.begin, k);
      b.begin += k;
      got += k;
      if (b.begin == b.end && (b.end == b.cap || head_ + 1 < q_.size())) {
        put_block(b);
        ++head_;
      } else if (b.begin == b.end) {
        b.begin = b.end = 0;  // the last block, emptied: written again from its start
        break;
      }
    }
    size_ -= got;
    if (size_ == 0) clear();
    else if (head_ > 16 && head_ * 2 > q_.size()) {
      q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return got;
  }
  size_t size() const { return size_; }
  void clear() {
    for (size_t i = head_; i < q_.size(); ++i) put_block(q_[i]);
    std::vector<Block>().swap(q_);
    head_ = size_ = 0;
  }

 private:
  static constexpr size_t kBlock = 65536, kSmall = 4096;
  struct Block {
    std::unique_ptr<uint8_t[]> d;
    size_t cap, begin, end;
  };

 public:
  // Only full-size blocks are kept, a megabyte of them; small ones are freed.
  using Pool = BlockPool<kBlock, 16>;

 private:
  static std::unique_ptr<uint8_t[]> get_block() { return Pool::get(); }
  static void put_block(Block& b) {
    if (b.cap == kBlock) Pool::put(std::move(b.d));
    b.d.reset();
  }
  std::vector<Block> q_;
  size_t head_ = 0, size_ = 0;
};

// Streams open on the connections of this thread. When none has been open for
// kIdleRelease, the thread's block pools and the heap's free pages go back to the system:
// a core idle after a bulk transfer kept megabytes of them otherwise.
thread_local size_t t_streams_open = 0;
constexpr auto kIdleRelease = std::chrono::seconds(2);

void release_idle_memory() {
  SendBuffer::Pool::release();
  RecvBuffer::Pool::release();
  malloc_trim(0);
}

class Conn;
struct QStream;
void drop_unread(QStream& s);

struct QStream {
  QStream(asio::io_context& ioc, Conn* c) : conn(c), readable(ioc), writable(ioc) {}
  Conn* conn;
  int64_t id = -1;
  RecvBuffer rbuf;
  // A reader waiting with its buffer: bytes arriving go straight into it (one copy less),
  // wait_n of them so far; what does not fit queues in rbuf behind them.
  uint8_t* wait_buf = nullptr;
  size_t wait_cap = 0, wait_n = 0;
  bool rfin = false;
  SendBuffer sbuf;
  // How much a read of the client's socket into sbuf asks for (stream_write_from): from one
  // block, doubled while reads fill it, so that a request of a few bytes takes one block
  // and not a quarter megabyte of them.
  size_t read_cap = SendBuffer::kBlock;
  bool fin_wanted = false, fin_sent = false, blocked = false, queued = false;
  bool closed = false;  // ngtcp2 has let go of the stream
  bool reset = false;   // we reset it
  std::string error;    // set: reads and writes fail with it
  std::string write_error;
  // What a waiting writer waits for: only that wakes it (an acknowledgement that leaves
  // the unsent bytes as they were is no reason to resume the writer and wait again).
  enum class Wait : uint8_t { none, held, unsent, room } write_wait = Wait::none;
  Signal readable, writable;
  ngtcp2_tstamp last_rx = 0;  // when bytes last came
  bool gathering = false;     // its waiting reader is woken by the gather timer
};

void drop_unread(QStream& s) {
  s.rbuf.clear();
  s.wait_n = 0;
}

class Conn final : public QuicConn {
 public:
  Conn(asio::io_context& ioc, QuicOptions o)
      : ioc_(ioc),
        opts_(std::move(o)),
        sock_(ioc),
        timer_(ioc),
        hop_timer_(ioc),
        idle_timer_(ioc),
        pacer_(ioc),
        probe_timer_(ioc),
        gather_timer_(ioc),
        handshake_done_(ioc),
        streams_credit_(ioc),
        response_(ioc) {}
  ~Conn() override { teardown(); }

  awaitable<void> handshake() override;
  awaitable<H3Response> request(std::vector<std::pair<std::string, std::string>> headers) override;
  awaitable<StreamPtr> open_stream() override;
  void fail(const std::string& reason) override;
  bool failed() const override { return failed_.load(); }
  void set_send_rate(uint64_t r) override { rate_ = r; }
  asio::io_context& context() override { return ioc_; }
  std::string offloads() const override { return cat(gso_ ? "GSO" : "no GSO", ", ", gro_ ? "GRO" : "no GRO"); }

  // Stream operations, on the loop.
  awaitable<size_t> stream_read(std::shared_ptr<QStream> s, asio::mutable_buffer buf);
  awaitable<void> stream_write(std::shared_ptr<QStream> s, asio::const_buffer buf);
  awaitable<size_t> stream_write_from(std::shared_ptr<QStream> s, int fd, size_t max);
  void stream_shutdown_write(const std::shared_ptr<QStream>& s);
  void stream_close(const std::shared_ptr<QStream>& s);

 private:
  friend struct Callbacks;
  void open_socket();
  void setup_tls();
  void create_conn();
  awaitable<void> recv_loop(std::shared_ptr<Conn> self);
  awaitable<void> hop_loop(std::shared_ptr<Conn> self);
  void on_datagram(uint8_t* data, size_t len, const sockaddr_storage& from);
  void schedule_flush();
  void flush();
  bool send_batch(const uint8_t* data, size_t len, size_t seg);
  void arm_timer();
  void on_timer();
  void arm_probe();
  void stream_gone(size_t n);
  void gather(QStream* s);
  // Streams at the front of the send queue with nothing to send (or that may not) leave it.
  void drop_idle_front() {
    while (!send_q_.empty()) {
      QStream* s = send_q_.front();
      if (!s->closed && !s->blocked && (s->sbuf.has_unsent() || (s->fin_wanted && !s->fin_sent))) return;
      s->queued = false;
      send_q_.pop_front();
    }
  }
  void enqueue(QStream* s) {
    if (!s->queued && !s->closed && !s->blocked) {
      s->queued = true;
      send_q_.push_back(s);
    }
  }
  std::string tls_failure();
  std::string close_reason();
  void teardown();
  void start_h3();

  asio::io_context& ioc_;
  QuicOptions opts_;
  udp::socket sock_;
  asio::steady_timer timer_, hop_timer_, idle_timer_;
  bool idle_armed_ = false;
  // The receive loop's datagram slots (its coroutine owns them), dropped from memory
  // while the connection carries no stream.
  uint8_t* rx_arena_ = nullptr;
  size_t rx_arena_len_ = 0;
  bool timer_armed_ = false, pacer_armed_ = false;
  ngtcp2_tstamp timer_at_ = 0;
  asio::steady_timer pacer_;
  // The fixed-rate sender's reserve for when acknowledgements stop (AckProbe).
  AckProbe probe_;
  asio::steady_timer probe_timer_;
  bool probe_armed_ = false;
  // Streams whose readers wait for the gather timer (by id: a stream may end meanwhile).
  std::vector<int64_t> gathering_;
  asio::steady_timer gather_timer_;
  bool gather_armed_ = false;
  Signal handshake_done_, streams_credit_, response_;
  bool connected_socket_ = false;
  udp::endpoint remote_;  // where packets go now (the hop port)
  sockaddr_storage local_sa_{}, remote_sa_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::atomic<bool> failed_{false};
  std::string reason_;
  bool handshake_completed_ = false;
  bool flush_posted_ = false;
  bool tx_blocked_ = false;
  std::string pending_tx_;  // a batch the socket had no room for
  size_t pending_seg_ = 0;
  bool gso_ = false, gro_ = false;
  std::unordered_map<int64_t, std::shared_ptr<QStream>> streams_;
  std::deque<QStream*> send_q_;
  // Writers waiting for the connection's unsent bytes to fall (kConnUnsentLimit), in turn.
  std::deque<std::weak_ptr<QStream>> room_q_;
  size_t unsent_total() const;
  void wake_room();
  awaitable<size_t> wait_room(const std::shared_ptr<QStream>& s);
  // HTTP/3 request of the handshake.
  int64_t req_id_ = -1;
  H3Response resp_;
  bool resp_done_ = false, req_closed_ = false;
  // Fixed-rate sender.
  std::atomic<uint64_t> rate_{0};
  // Like Brutal, the rate is that of new data: retransmissions come on top of it (sending
  // rate / (1 - loss)), up to kMaxOverRate times the rate in all.
  double tokens_ = 0, all_tokens_ = 0;
  static constexpr double kMaxOverRate = 1.5;
  ngtcp2_tstamp tokens_at_ = 0;
  bool waiting_ = false;        // stream data waited to go out at the end of the last flush
  ngtcp2_tstamp pace_due_ = 0;  // when the pacer's next quantum is due (see flush)
  std::vector<uint8_t> txbuf_;
  std::vector<uint8_t> scratch_;
};

// ---- callbacks ------------------------------------------------------------------------

struct Callbacks {
  static Conn* of(void* ud) { return static_cast<Conn*>(ud); }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data)->conn_; }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, static_cast<int>(len)); }

  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    if (RAND_bytes(cid->data, static_cast<int>(cidlen)) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN) != 1) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto* c = of(ud);
    c->handshake_completed_ = true;
    c->handshake_done_.wake();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void* sud) {
    auto* c = of(ud);
    if (sud) {
      auto* s = static_cast<QStream*>(sud);
      if (s->wait_buf && s->wait_n < s->wait_cap) {
        size_t k = std::min(len, s->wait_cap - s->wait_n);
        std::memcpy(s->wait_buf + s->wait_n, data, k);
        s->wait_n += k;
        data += k;
        len -= k;
      }
      if (len) s->rbuf.append(data, len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rfin = true;
      ngtcp2_tstamp now = now_ns();
      uint64_t gap = s->last_rx ? now - s->last_rx : UINT64_MAX;
      s->last_rx = now;
      if (s->wait_buf &&
          gather_more(gap, kGatherQuiet, s->wait_n + s->rbuf.size(), s->wait_cap, kGatherBytes, s->rfin)) {
        c->gather(s);
        return 0;
      }
      s->gathering = false;
      s->readable.wake();
      return 0;
    }
    if (!c->h3_) return 0;
    auto n = nghttp3_conn_read_stream(c->h3_, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    if (n < 0) {
      c->reason_ = cat("HTTP/3: ", nghttp3_strerror(static_cast<int>(n)));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
    ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
    return 0;
  }

  static int acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud) {
    auto* c = of(ud);
    if (sud) {
      auto* s = static_cast<QStream*>(sud);
      s->sbuf.acked(offset + len);
      if (s->write_wait == QStream::Wait::held && s->sbuf.held() < kSendLimit * 3 / 4) s->writable.wake();
      return 0;
    }
    if (c->h3_ && nghttp3_conn_add_ack_offset(c->h3_, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static void finish(Conn* c, QStream* s, const std::string& why) {
    s->closed = true;
    if (!s->rfin && s->error.empty()) s->error = why;
    if (s->write_error.empty() && !s->fin_sent) s->write_error = why;
    s->readable.wake();
    s->writable.wake();
    if (c->streams_.erase(s->id)) c->stream_gone(1);  // the last reference may be the Stream's
  }

  static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void* sud) {
    auto* c = of(ud);
    if (sud) {
      finish(c, static_cast<QStream*>(sud), cat("stream reset by the server (code ", code, ")"));
      return 0;
    }
    if (c->h3_) {
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      int rv = nghttp3_conn_close_stream(c->h3_, id, code);
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void* sud) {
    auto* c = of(ud);
    if (sud) {
      auto* s = static_cast<QStream*>(sud);
      if (s->error.empty()) s->error = cat("stream reset by the server (code ", code, ")");
      // A reset stream's data is void (RFC 9000 3.2); the connection's window gets it back.
      ngtcp2_conn_extend_max_offset(c->conn_, s->rbuf.size() + s->wait_n);
      drop_unread(*s);
      s->readable.wake();
      return 0;
    }
    if (c->h3_ && nghttp3_conn_shutdown_stream_read(c->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void* sud) {
    auto* c = of(ud);
    if (sud) {
      auto* s = static_cast<QStream*>(sud);
      if (s->write_error.empty()) s->write_error = cat("the server stopped reading the stream (code ", code, ")");
      s->writable.wake();
      return 0;
    }
    if (c->h3_ && nghttp3_conn_shutdown_stream_read(c->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int extend_streams(ngtcp2_conn*, uint64_t, void* ud) {
    of(ud)->streams_credit_.wake();
    return 0;
  }

  static int extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void* sud) {
    auto* c = of(ud);
    if (sud) {
      auto* s = static_cast<QStream*>(sud);
      s->blocked = false;
      if (s->sbuf.has_unsent() || (s->fin_wanted && !s->fin_sent)) c->enqueue(s);
      return 0;
    }
    if (c->h3_ && nghttp3_conn_unblock_stream(c->h3_, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // HTTP/3 (the handshake's request only).
  static int h3_acked(nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; }
  static int h3_recv_data(nghttp3_conn*, int64_t id, const uint8_t*, size_t len, void* ud, void*) {
    auto* c = of(ud);
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, len);
    ngtcp2_conn_extend_max_offset(c->conn_, len);
    return 0;
  }
  static int h3_deferred(nghttp3_conn*, int64_t id, size_t n, void* ud, void*) {
    auto* c = of(ud);
    ngtcp2_conn_extend_max_stream_offset(c->conn_, id, n);
    ngtcp2_conn_extend_max_offset(c->conn_, n);
    return 0;
  }
  static int h3_header(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                       void*) {
    auto* c = of(ud);
    if (id != c->req_id_ || c->resp_done_) return 0;
    auto n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
    std::string key(reinterpret_cast<const char*>(n.base), n.len), val(reinterpret_cast<const char*>(v.base), v.len);
    if (key == ":status") {
      int st = 0;
      for (char ch : val) st = ch >= '0' && ch <= '9' && st < 1000 ? st * 10 + (ch - '0') : 1000;
      c->resp_.status = st;
    } else if (c->resp_.headers.size() < 64) {
      c->resp_.headers[lower(key)] = val.substr(0, 1024);
    }
    return 0;
  }
  static int h3_end_headers(nghttp3_conn*, int64_t id, int, void* ud, void*) {
    auto* c = of(ud);
    // An informational answer (1xx) is followed by the real one.
    if (id == c->req_id_ && !c->resp_done_ && c->resp_.status >= 200) {
      c->resp_done_ = true;
      c->response_.wake();
    }
    return 0;
  }
  static int h3_stream_close(nghttp3_conn*, int64_t id, uint64_t, void* ud, void*) {
    auto* c = of(ud);
    if (id == c->req_id_) {
      c->req_closed_ = true;
      c->response_.wake();
    }
    return 0;
  }
  static int h3_stop_sending(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    auto* c = of(ud);
    ngtcp2_conn_shutdown_stream_read(c->conn_, id, code);
    return 0;
  }
  static int h3_reset_stream(nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) {
    auto* c = of(ud);
    ngtcp2_conn_shutdown_stream_write(c->conn_, id, code);
    return 0;
  }
};

// ---- set-up ---------------------------------------------------------------------------

void Conn::open_socket() {
  udp::endpoint server(opts_.server_ip, opts_.ports.at(0));
  sock_.open(server.protocol());
  int fd = sock_.native_handle();
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  int one = 1;
  gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Datagrams are never fragmented (DF), so that ngtcp2's path MTU probes tell what the
  // path carries; the kernel's own path MTU is not applied on top (QUIC finds its own).
  if (server.address().is_v4()) {
    int v = IP_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  } else {
    int v = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
  }
  int seg = 0;
  socklen_t sl = sizeof seg;
  gso_ = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &sl) == 0;
  sock_.non_blocking(true);
  remote_ = server;
  // One port: a connected socket, so the kernel filters other senders and reports an
  // ICMP "port unreachable" (the server went away) as ECONNREFUSED. Hopping sends to
  // several ports, so the socket stays unconnected and packets are checked by address.
  if (opts_.ports.size() == 1) {
    sock_.connect(server);
    connected_socket_ = true;
  } else {
    sock_.bind(udp::endpoint(server.protocol(), 0));
  }
  auto local = sock_.local_endpoint();
  std::memcpy(&local_sa_, local.data(), local.size());
  local_len_ = static_cast<socklen_t>(local.size());
  std::memcpy(&remote_sa_, server.data(), server.size());
  remote_len_ = static_cast<socklen_t>(server.size());
}

void Conn::setup_tls() {
  if (gnutls_certificate_allocate_credentials(&cred_) != 0) throw ProxyError("TLS: out of memory");
  if (!opts_.insecure) {
    gnutls_certificate_set_x509_system_trust(cred_);
    if (!opts_.extra_ca_pem.empty()) {
      gnutls_datum_t d{reinterpret_cast<unsigned char*>(opts_.extra_ca_pem.data()),
                       static_cast<unsigned>(opts_.extra_ca_pem.size())};
      if (gnutls_certificate_set_x509_trust_mem(cred_, &d, GNUTLS_X509_FMT_PEM) < 0)
        throw ProxyError("TLS: the configured certificates cannot be read");
    }
  }
  if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) throw ProxyError("TLS: init failed");
  // TLS 1.3 only, as QUIC requires; the compatibility records of TCP's TLS have no place here.
  if (gnutls_priority_set_direct(tls_,
                                 "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                                 "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
                                 "+GROUP-SECP384R1",
                                 nullptr) != 0)
    throw ProxyError("TLS: priority rejected");
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) throw ProxyError("TLS: QUIC set-up failed");
  ref_.get_conn = &Callbacks::get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
  std::vector<gnutls_datum_t> alpn;
  for (auto& a : opts_.alpn)
    alpn.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  if (!alpn.empty())
    gnutls_alpn_set_protocols(tls_, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
  if (!opts_.server_name.empty())
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, opts_.server_name.data(), opts_.server_name.size());
  if (!opts_.insecure) gnutls_session_set_verify_cert(tls_, opts_.check_name.c_str(), 0);
}

void Conn::create_conn() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = &Callbacks::handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = &Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = &Callbacks::acked;
  cb.stream_close = &Callbacks::stream_close;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.extend_max_local_streams_bidi = &Callbacks::extend_streams;
  cb.rand = &Callbacks::rand;
  cb.get_new_connection_id = &Callbacks::new_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = &Callbacks::stream_reset;
  cb.extend_max_stream_data = &Callbacks::extend_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = &Callbacks::stop_sending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 16;
  RAND_bytes(dcid.data, static_cast<int>(dcid.datalen));
  RAND_bytes(scid.data, static_cast<int>(scid.datalen));

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = now_ns();
  // A fixed send rate sits on BBR, which does not read random loss as congestion the way
  // CUBIC (the library's default) does.
  st.cc_algo = opts_.fixed_send_rate ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
  st.max_window = kConnWindow;
  st.max_stream_window = kStreamWindow;
  st.handshake_timeout = ns(opts_.handshake_timeout);
  // Path MTU discovery stays on: without it every packet is 1200 bytes, the least QUIC
  // allows, a fifth more packets for the same bytes than at 1452, each with its own
  // encryption, header protection, acknowledgement and loss bookkeeping.
  // Acknowledge every eighth packet (within the ACK delay) rather than every second: in a
  // download, each ACK is a datagram we send and one the server must process.
  st.ack_thresh = 8;
  if (opts_.obfs) st.max_tx_udp_payload_size -= hy2::Salamander::kSaltLen;

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = 1 << 20;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = 0;  // the server opens none
  p.initial_max_streams_uni = 8;   // its HTTP/3 control and QPACK streams
  p.max_idle_timeout = ns(opts_.idle_timeout);
  p.max_datagram_frame_size = 1200;
  p.active_connection_id_limit = 4;

  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &p, nullptr, this);
  if (rv != 0) throw ProxyError(cat("QUIC: ", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(opts_.keep_alive));
  rate_ = opts_.fixed_send_rate;
  txbuf_.resize(kMaxBatch * 1500 + 64);
  scratch_.resize(1500);
}

void Conn::start_h3() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = &Callbacks::h3_acked;
  cb.stream_close = &Callbacks::h3_stream_close;
  cb.recv_data = &Callbacks::h3_recv_data;
  cb.deferred_consume = &Callbacks::h3_deferred;
  cb.recv_header = &Callbacks::h3_header;
  cb.end_headers = &Callbacks::h3_end_headers;
  cb.stop_sending = &Callbacks::h3_stop_sending;
  cb.reset_stream = &Callbacks::h3_reset_stream;
  nghttp3_settings st;
  nghttp3_settings_default(&st);
  st.qpack_max_dtable_capacity = 0;
  st.qpack_blocked_streams = 0;
  if (nghttp3_conn_client_new(&h3_, &cb, &st, nullptr, this) != 0) throw ProxyError("HTTP/3: out of memory");
  int64_t ctrl, enc, dec;
  if (ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &enc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn_, &dec, nullptr) != 0)
    throw ProxyError("HTTP/3: the server allows no control streams");
  nghttp3_conn_bind_control_stream(h3_, ctrl);
  nghttp3_conn_bind_qpack_streams(h3_, enc, dec);
}

// ---- the connection's life ------------------------------------------------------------

awaitable<void> Conn::handshake() {
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  try {
    open_socket();
    setup_tls();
    create_conn();
  } catch (const std::system_error& e) {
    fail(cat("UDP socket: ", e.code().message()));
    throw ProxyError(reason_);
  } catch (const ProxyError& e) {
    fail(e.what());
    throw;
  }
  asio::co_spawn(ioc_, recv_loop(self), asio::detached);
  if (opts_.ports.size() > 1) asio::co_spawn(ioc_, hop_loop(self), asio::detached);
  flush();
  while (!handshake_completed_ && !failed_) co_await handshake_done_.wait();
  if (failed_) throw ProxyError(reason_);
  start_h3();
}

awaitable<H3Response> Conn::request(std::vector<std::pair<std::string, std::string>> headers) {
  if (failed_) throw ProxyError(reason_);
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &req_id_, nullptr);
  if (rv != 0) throw ProxyError(cat("QUIC: cannot open the request stream: ", ngtcp2_strerror(rv)));
  std::vector<nghttp3_nv> nva;
  for (auto& [k, v] : headers)
    nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  rv = nghttp3_conn_submit_request(h3_, req_id_, nva.data(), nva.size(), nullptr, nullptr);
  if (rv != 0) throw ProxyError(cat("HTTP/3: ", nghttp3_strerror(rv)));
  schedule_flush();
  while (!resp_done_ && !failed_ && !req_closed_) co_await response_.wait();
  if (failed_) throw ProxyError(reason_);
  if (!resp_done_) throw ProxyError("HTTP/3: the server closed the request without an answer");
  co_return resp_;
}

void Conn::fail(const std::string& reason) {
  if (failed_) return;
  reason_ = reason;
  failed_ = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    // An unfinished stream of a dead connection is broken: its reader learns so now
    // rather than after the bytes it had yet to read.
    if (!s->rfin) drop_unread(*s);
    if (s->error.empty()) s->error = reason;
    if (s->write_error.empty()) s->write_error = reason;
    s->readable.wake();
    s->writable.wake();
  }
  size_t open = streams_.size();
  streams_.clear();
  stream_gone(open);
  send_q_.clear();
  room_q_.clear();
  handshake_done_.wake();
  streams_credit_.wake();
  response_.wake();
  pacer_.cancel();
  probe_timer_.cancel();
  gather_timer_.cancel();
  gathering_.clear();
  std::error_code ec;
  timer_.cancel();
  hop_timer_.cancel();
  sock_.close(ec);
}

void Conn::teardown() {
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
  h3_ = nullptr;
  conn_ = nullptr;
  tls_ = nullptr;
  cred_ = nullptr;
}

std::string Conn::tls_failure() {
  if (tls_) {
    unsigned st = gnutls_session_get_verify_cert_status(tls_);
    if (st != 0) {
      gnutls_datum_t out{};
      std::string why = "certificate verify failed";
      if (gnutls_certificate_verification_status_print(st, GNUTLS_CRT_X509, &out, 0) == 0) {
        why += cat(": ", std::string(reinterpret_cast<char*>(out.data), out.size));
        gnutls_free(out.data);
      }
      return "TLS handshake: " + why;
    }
  }
  if (conn_) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    if (alert)
      return cat("TLS handshake: alert ", gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
  }
  return "TLS handshake failed";
}

std::string Conn::close_reason() {
  ngtcp2_connection_close_error ce;
  ngtcp2_conn_get_connection_close_error(conn_, &ce);
  std::string r = cat("connection closed by the server (",
                      ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application" : "transport",
                      " error 0x", std::hex, ce.error_code, std::dec);
  if (ce.reasonlen)
    r += cat(": ", std::string(reinterpret_cast<const char*>(ce.reason), std::min<size_t>(ce.reasonlen, 200)));
  // An alert the server sent during the handshake arrives as a CRYPTO_ERROR (0x100 + alert).
  if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ce.error_code > 0x100 && ce.error_code < 0x200)
    r += cat(", TLS alert ", gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ce.error_code - 0x100)));
  return r + ")";
}

// ---- receiving ------------------------------------------------------------------------

awaitable<void> Conn::recv_loop(std::shared_ptr<Conn>) {
  // Up to kSlots datagrams per system call (recvmmsg). A slot holds what GRO may join
  // into one (64 KiB); its pages are only touched as far as datagrams fill them, so a
  // connection without GRO keeps a few KiB of it resident.
  constexpr size_t kSlots = 16, kSlotSize = 65536;
  std::unique_ptr<uint8_t[]> arena(new uint8_t[kSlots * kSlotSize]);
  rx_arena_ = arena.get();
  rx_arena_len_ = kSlots * kSlotSize;
  struct Forget {
    Conn* c;
    ~Forget() { c->rx_arena_ = nullptr; }
  } forget{this};
  struct Slot {
    sockaddr_storage from;
    iovec iov;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
  };
  std::unique_ptr<Slot[]> slots(new Slot[kSlots]);
  mmsghdr msgs[kSlots];
  int fd = sock_.native_handle();
  while (!failed_) {
    auto [ec] = co_await sock_.async_wait(udp::socket::wait_read, as_tuple_aw);
    if (failed_) break;
    if (ec) {
      fail(cat("UDP socket: ", ec.message()));
      break;
    }
    for (int round = 0; round < 16 && !failed_; ++round) {
      for (size_t i = 0; i < kSlots; ++i) {
        Slot& sl = slots[i];
        sl.iov = {arena.get() + i * kSlotSize, kSlotSize};
        msghdr& m = msgs[i].msg_hdr;
        m = {};
        m.msg_name = &sl.from;
        m.msg_namelen = sizeof sl.from;
        m.msg_iov = &sl.iov;
        m.msg_iovlen = 1;
        m.msg_control = sl.ctrl;
        m.msg_controllen = sizeof sl.ctrl;
        msgs[i].msg_len = 0;
      }
      int got = ::recvmmsg(fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
      if (got > 0) probe_.received();
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        if (errno == ECONNREFUSED) {
          fail("the server's port is closed (ICMP port unreachable)");
          break;
        }
        fail(cat("UDP receive: ", std::strerror(errno)));
        break;
      }
      for (int i = 0; i < got && !failed_; ++i) {
        msghdr& m = msgs[i].msg_hdr;
        size_t n = msgs[i].msg_len, seg = n;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
            int g;
            std::memcpy(&g, CMSG_DATA(c), sizeof g);
            if (g > 0) seg = static_cast<size_t>(g);
          }
        uint8_t* base = arena.get() + static_cast<size_t>(i) * kSlotSize;
        for (size_t off = 0; off < n && !failed_; off += seg)
          on_datagram(base + off, std::min(seg, n - off), slots[i].from);
      }
      if (static_cast<size_t>(got) < kSlots) break;
    }
    if (!failed_) flush();
  }
}

void Conn::on_datagram(uint8_t* data, size_t len, const sockaddr_storage& from) {
  if (!connected_socket_) {
    // Hopping: any of the server's ports may answer, nobody else.
    asio::ip::address a;
    if (from.ss_family == AF_INET)
      a = asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr));
    else if (from.ss_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6&>(from).sin6_addr, 16);
      a = asio::ip::address_v6(b);
    }
    if (a != opts_.server_ip) return;
  }
  if (opts_.obfs) {
    auto p = opts_.obfs->deobfuscate(std::span<uint8_t>(data, len));
    if (!p) return;
    data = p->data();
    len = p->size();
  }
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_), local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_), remote_len_},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ns());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    fail(close_reason());
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    fail(tls_failure());
  } else if (rv == NGTCP2_ERR_CALLBACK_FAILURE && !reason_.empty()) {
    fail(reason_);
  } else {
    fail(cat("QUIC: ", ngtcp2_strerror(rv)));
  }
}

// ---- sending --------------------------------------------------------------------------

void Conn::schedule_flush() {
  if (flush_posted_ || failed_) return;
  flush_posted_ = true;
  asio::post(ioc_, [self = std::static_pointer_cast<Conn>(shared_from_this())] {
    self->flush_posted_ = false;
    self->flush();
  });
}

bool Conn::send_batch(const uint8_t* data, size_t len, size_t seg) {
  if (tx_blocked_) {
    pending_tx_.append(reinterpret_cast<const char*>(data), len);
    return false;
  }
  for (;;) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr m{};
    if (!connected_socket_) {
      m.msg_name = const_cast<void*>(static_cast<const void*>(remote_.data()));
      m.msg_namelen = static_cast<socklen_t>(remote_.size());
    }
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))];
    if (seg && len > seg) {
      m.msg_control = ctrl;
      m.msg_controllen = sizeof ctrl;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t s = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &s, sizeof s);
    }
    ssize_t n = ::sendmsg(sock_.native_handle(), &m, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket buffer is full: keep the batch and resume when it drains.
      tx_blocked_ = true;
      pending_tx_.assign(reinterpret_cast<const char*>(data), len);
      pending_seg_ = seg;
      auto self = std::static_pointer_cast<Conn>(shared_from_this());
      sock_.async_wait(udp::socket::wait_write, [self](std::error_code ec) {
        if (ec || self->failed_) return;
        self->tx_blocked_ = false;
        std::string p = std::move(self->pending_tx_);
        self->pending_tx_.clear();
        if (self->send_batch(reinterpret_cast<const uint8_t*>(p.data()), p.size(), self->pending_seg_)) self->flush();
      });
      return false;
    }
    if ((errno == EIO || errno == EINVAL) && seg && len > seg && gso_) {
      // The device cannot segment: one datagram at a time from now on.
      gso_ = false;
      for (size_t off = 0; off < len; off += seg)
        if (!send_batch(data + off, std::min(seg, len - off), 0)) return false;
      return true;
    }
    if (errno == ECONNREFUSED) {
      fail("the server's port is closed (ICMP port unreachable)");
      return false;
    }
    // Other errors (a full queue, no route) lose this batch; QUIC's recovery resends.
    return true;
  }
}

void Conn::flush() {
  if (failed_ || !conn_) return;
  if (tx_blocked_) return;  // resumed when the socket drains
  ngtcp2_tstamp ts = now_ns();
  const size_t max_pay = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const size_t overhead = opts_.obfs ? hy2::Salamander::kSaltLen : 0;
  // ngtcp2 paces its packets: a send quantum at a time, the next one due once the pacing
  // rate has carried the last (its expiry, which the timer waits for). The timer fires
  // late, by the kernel's slack and whatever else the loop had to do, and a quantum per
  // wake-up then held an upload well below the pacing rate at a wake-up per 64 KiB, each
  // a sleep and a system call or two. What the rate earned since the quantum was due goes
  // out with it, up to kPaceQuanta quanta in one go.
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const size_t path_pay = std::max<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1200);
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  // Bytes per nanosecond: the controller's own rate, else RFC 9002's 1.25 windows per RTT.
  const double pace = cs.pacing_rate > 0 ? cs.pacing_rate
                                         : 1.25 * static_cast<double>(std::max<uint64_t>(cs.cwnd, 2 * path_pay)) /
                                               static_cast<double>(std::max<ngtcp2_duration>(cs.smoothed_rtt, 1000));
  // The fixed-rate sender below paces itself, at its own rate, and wakes for it on its own:
  // ngtcp2's pacing is not used for it (update_pkt_tx_time is not called). That paces at
  // BBR's estimate of the path's bandwidth, which under loss, or after a moment in which the
  // path carried less, falls well below the rate set and held the sender there until BBR
  // probed its way back up (at 5 % loss with the path's CPU shared, 0.75-0.83 of the rate
  // against 0.88-0.91 without it). BBR's window still bounds what is in flight.
  double budget = static_cast<double>(quantum);
  if (ts > pace_due_ && !rate_)
    budget += std::min(static_cast<double>(ts - pace_due_) * pace, static_cast<double>((kPaceQuanta - 1) * quantum));
  const size_t most_pkts = (gso_ ? kMaxBatch : 16) * kPaceQuanta;
  size_t max_pkts = rate_ ? most_pkts : std::clamp<size_t>(static_cast<size_t>(budget) / path_pay, 1, most_pkts);
  size_t sent_bytes = 0;
  uint64_t rate = rate_;
  if (rate) {
    double add = static_cast<double>(ts - tokens_at_) * 1e-9 * static_cast<double>(rate);
    // Up to 30 ms of sending may be saved up: the event loop's wake-ups are late by tens
    // of microseconds, and under loss the congestion window holds the sender back now and
    // then for a round trip or two; a smaller bucket loses what those stalls cost, and the
    // rate falls short of the one set (10 ms held 0.83 of it at 5 % loss, 30 ms 0.92-0.97).
    // Saved only while data waited: an upload after a pause starts at the rate, not with a
    // burst of what the pause would have carried.
    double burst = waiting_ ? std::max(static_cast<double>(rate) * 0.03, 32.0 * 1500) : 32.0 * 1500;
    tokens_ = std::min(burst, tokens_ + add);
    all_tokens_ = std::min(burst * kMaxOverRate, all_tokens_ + add * kMaxOverRate);
    tokens_at_ = ts;
  }
  // A writer held back by kUnsentLimit goes on once half of that has gone out.
  auto sent_from = [](QStream* s, size_t n) {
    s->sbuf.sent(n);
    if (s->write_wait == QStream::Wait::unsent && s->sbuf.unsent_bytes() < kUnsentLimit / 2) s->writable.wake();
  };
  size_t batch = 0, seg = 0, nseg = 0;
  uint8_t* out = txbuf_.data();
  bool rate_limited = false, h3_idle = false, held = false;
  size_t fresh = 0;  // new stream bytes in the packet being written
  auto send_out = [&] {
    if (batch) send_batch(out, batch, nseg > 1 ? seg : 0);
    batch = seg = nseg = 0;
  };
  for (size_t pkts = 0; pkts < max_pkts && !failed_ && !tx_blocked_;) {
    if (rate && (tokens_ < static_cast<double>(max_pay) || all_tokens_ < static_cast<double>(max_pay))) {
      rate_limited = true;
      break;
    }
    int64_t sid = -1;
    int fin = 0;
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    QStream* raw = nullptr;
    if (h3_ && !h3_idle) {
      nghttp3_ssize sv = nghttp3_conn_writev_stream(h3_, &sid, &fin, reinterpret_cast<nghttp3_vec*>(vec), 16);
      if (sv < 0) {
        fail(cat("HTTP/3: ", nghttp3_strerror(static_cast<int>(sv))));
        return;
      }
      nvec = static_cast<size_t>(sv);
      // Nothing in the rest of this flush gives HTTP/3 more to send: not asked again.
      if (sid < 0) h3_idle = true;
    }
    // New data waits while the window is down to the reserve; what ngtcp2 sends of its own
    // accord (acknowledgements, retransmissions) does not.
    if (sid < 0) drop_idle_front();
    if (sid < 0 && rate && !send_q_.empty()) {
      ngtcp2_conn_stat now;
      ngtcp2_conn_get_conn_stat(conn_, &now);
      held = probe_.hold(ngtcp2_conn_get_cwnd_left(conn_), now.bytes_in_flight, max_pay);
    }
    if (sid < 0 && !held && !send_q_.empty()) {
      QStream* s = send_q_.front();
      raw = s;
      sid = s->id;
      nvec = s->sbuf.unsent(vec, 16);
      fin = s->fin_wanted ? 1 : 0;
      if (fin) {
        // FIN goes with the last piece only.
        ngtcp2_vec tmp[17];
        if (s->sbuf.unsent(tmp, 17) > 16) fin = 0;
      }
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    uint8_t* dst = opts_.obfs ? scratch_.data() : out + batch;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_, nullptr, &pi, dst, max_pay, &ndatalen, flags, sid, vec, nvec, ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (raw) {
          raw->blocked = true;
          raw->queued = false;
          send_q_.pop_front();
        } else {
          nghttp3_conn_block_stream(h3_, sid);
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (raw) {
          raw->closed = true;
          raw->queued = false;
          send_q_.pop_front();
        } else if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3_, sid);
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (raw) {
          sent_from(raw, static_cast<size_t>(ndatalen));
          fresh += static_cast<size_t>(ndatalen);
          if (fin && !raw->sbuf.has_unsent()) raw->fin_sent = true;
        } else if (nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(ndatalen)) != 0) {
          fail("HTTP/3: write offset");
          return;
        }
        continue;
      }
      fail(cat("QUIC: ", ngtcp2_strerror(static_cast<int>(nwrite))));
      return;
    }
    if (ndatalen >= 0) {
      if (raw) {
        sent_from(raw, static_cast<size_t>(ndatalen));
        fresh += static_cast<size_t>(ndatalen);
        if (fin && !raw->sbuf.has_unsent()) raw->fin_sent = true;
        // Round robin: a stream with more to send goes behind the others.
        if (send_q_.size() > 1 && send_q_.front() == raw) {
          send_q_.pop_front();
          send_q_.push_back(raw);
        }
      } else if (sid >= 0 && nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(ndatalen)) != 0) {
        fail("HTTP/3: write offset");
        return;
      }
    }
    if (nwrite == 0) break;
    size_t len = static_cast<size_t>(nwrite);
    if (opts_.obfs) {
      uint8_t salt[hy2::Salamander::kSaltLen];
      RAND_bytes(salt, sizeof salt);
      // Batches hold packets of one size (the last may be shorter): a longer one starts anew.
      if (nseg && len + overhead > seg) send_out();
      len = opts_.obfs->obfuscate(std::span<const uint8_t>(scratch_.data(), len), out + batch, salt);
    } else if (nseg && len > seg) {
      // Batches hold packets of one size (the last may be shorter): this longer one,
      // written behind the batch, starts the next.
      send_batch(out, batch, nseg > 1 ? seg : 0);
      std::memmove(out, out + batch, len);
      batch = seg = nseg = 0;
    }
    if (rate) {
      tokens_ -= static_cast<double>(fresh);
      all_tokens_ -= static_cast<double>(len);
    }
    fresh = 0;
    ++pkts;
    sent_bytes += len;
    if (!gso_) {
      send_batch(out + batch, len, 0);
      continue;
    }
    if (nseg == 0) seg = len;
    batch += len;
    ++nseg;
    if (len < seg || nseg >= kMaxBatch || batch + max_pay + overhead > kMaxGsoBytes) send_out();
  }
  send_out();
  if (!rate) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  drop_idle_front();
  waiting_ = !send_q_.empty();
  if (sent_bytes) pace_due_ = ts + static_cast<ngtcp2_tstamp>(static_cast<double>(sent_bytes) / pace);
  if (!room_q_.empty()) wake_room();
  if (held) {
    probe_.held(ts);
    arm_probe();
  }
  if (rate_limited && !pacer_armed_) {
    pacer_armed_ = true;
    // Woken for a few packets at a time rather than for each one.
    double need = std::max(static_cast<double>(8 * max_pay) - tokens_,
                           (static_cast<double>(8 * max_pay) - all_tokens_) / kMaxOverRate);
    auto wait = std::chrono::nanoseconds(static_cast<int64_t>(need / static_cast<double>(rate) * 1e9) + 1);
    pacer_.expires_after(wait);
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    pacer_.async_wait([self](std::error_code ec) {
      self->pacer_armed_ = false;
      if (!ec && !self->failed_) self->flush();
    });
  }
  arm_timer();
}

void Conn::arm_timer() {
  if (failed_) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_);
  // Setting the timer costs a system call whenever it becomes the loop's earliest; after
  // most packets the expiry moves later or stays, and a timer that fires early is only
  // set again. So it is set anew only when the expiry comes sooner than it is set for.
  if (timer_armed_ && exp >= timer_at_) return;
  ngtcp2_tstamp ts = now_ns();
  auto after = exp <= ts ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(exp - ts);
  if (exp == UINT64_MAX) after = std::chrono::hours(24);
  timer_at_ = exp;
  timer_armed_ = true;
  timer_.expires_after(after);
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  timer_.async_wait([self](std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // set anew, or the connection ended
    self->timer_armed_ = false;
    if (!self->failed_) self->on_timer();
  });
}

void Conn::arm_probe() {
  if (probe_armed_ || failed_) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  uint64_t at = probe_.due(cs.smoothed_rtt, cs.rttvar);
  if (!at) return;
  probe_armed_ = true;
  ngtcp2_tstamp ts = now_ns();
  probe_timer_.expires_after(std::chrono::nanoseconds(at > ts ? at - ts : 0));
  probe_timer_.async_wait([self = std::static_pointer_cast<Conn>(shared_from_this())](std::error_code ec) {
    self->probe_armed_ = false;
    if (ec || self->failed_) return;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(self->conn_, &cs);
    if (self->probe_.fire(now_ns(), cs.smoothed_rtt, cs.rttvar)) {
      self->probe_.probing(true);
      self->flush();
      self->probe_.probing(false);
    } else {
      self->arm_probe();  // something came meanwhile: due later, if still held
    }
  });
}

void Conn::on_timer() {
  if (ngtcp2_conn_get_expiry(conn_) > now_ns()) {
    arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail("idle timeout: the server stopped answering");
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail("QUIC handshake timed out");
    return;
  }
  if (rv != 0) {
    fail(cat("QUIC: ", ngtcp2_strerror(rv)));
    return;
  }
  flush();
}

awaitable<void> Conn::hop_loop(std::shared_ptr<Conn>) {
  while (!failed_) {
    hop_timer_.expires_after(opts_.hop_interval);
    auto [ec] = co_await hop_timer_.async_wait(as_tuple_aw);
    if (ec || failed_) break;
    uint8_t r[2];
    RAND_bytes(r, 2);
    uint16_t port = opts_.ports[(size_t(r[0]) << 8 | r[1]) % opts_.ports.size()];
    remote_ = udp::endpoint(opts_.server_ip, port);
    log_debug("hysteria2: hopping to port ", port);
  }
}

// ---- streams --------------------------------------------------------------------------

class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<Conn> c, std::shared_ptr<QStream> s) : conn_(std::move(c)), s_(std::move(s)) {}
  ~QuicStream() override { close(); }
  awaitable<size_t> read(asio::mutable_buffer buf) override {
    co_return co_await on_loop(conn_->context(), conn_->stream_read(s_, buf));
  }
  awaitable<void> write(asio::const_buffer buf) override {
    if (buf.size() == 0) co_return;
    co_await on_loop(conn_->context(), conn_->stream_write(s_, buf));
  }
  bool can_write_from() const override { return true; }
  awaitable<size_t> write_from(tcp::socket& from, size_t max) override {
    co_return co_await on_loop(conn_->context(), conn_->stream_write_from(s_, from.native_handle(), max));
  }
  void shutdown_write() override {
    asio::dispatch(conn_->context(), [c = conn_, s = s_] { c->stream_shutdown_write(s); });
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    asio::dispatch(conn_->context(), [c = conn_, s = s_] { c->stream_close(s); });
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<QStream> s_;
  bool closed_ = false;
};

// One timer for the connection: every stream gathering when it fires is handed over then,
// so a stream waits at most kGatherWait, and their readers wake together.
void Conn::gather(QStream* s) {
  if (!s->gathering) {
    s->gathering = true;
    gathering_.push_back(s->id);
  }
  if (gather_armed_) return;
  gather_armed_ = true;
  gather_timer_.expires_after(kGatherWait);
  gather_timer_.async_wait([self = std::static_pointer_cast<Conn>(shared_from_this())](std::error_code ec) {
    self->gather_armed_ = false;
    if (ec || self->failed_) return;
    for (int64_t id : self->gathering_) {
      auto it = self->streams_.find(id);
      if (it == self->streams_.end() || !it->second->gathering) continue;
      it->second->gathering = false;
      it->second->readable.wake();
    }
    self->gathering_.clear();
  });
}

void Conn::stream_gone(size_t n) {
  t_streams_open -= n;
  if (!streams_.empty() || idle_armed_) return;
  idle_armed_ = true;
  idle_timer_.expires_after(kIdleRelease);
  idle_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    auto c = std::static_pointer_cast<Conn>(w.lock());
    if (!c) return;
    c->idle_armed_ = false;
    if (ec || !c->streams_.empty()) return;
    if (c->rx_arena_) {
      // Whole pages only; they come back zeroed when datagrams fill them again.
      auto a = reinterpret_cast<uintptr_t>(c->rx_arena_), page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      uintptr_t from = (a + page - 1) & ~(page - 1), to = (a + c->rx_arena_len_) & ~(page - 1);
      if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
    if (t_streams_open == 0) release_idle_memory();
  });
}

awaitable<StreamPtr> Conn::open_stream() {
  for (;;) {
    if (failed_) throw ProxyError(reason_);
    auto s = std::make_shared<QStream>(ioc_, this);
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &s->id, s.get());
    if (rv == 0) {
      streams_.emplace(s->id, s);
      ++t_streams_open;
      co_return std::make_unique<QuicStream>(std::static_pointer_cast<Conn>(shared_from_this()), std::move(s));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) throw ProxyError(cat("QUIC: cannot open a stream: ", ngtcp2_strerror(rv)));
    co_await streams_credit_.wait();
  }
}

awaitable<size_t> Conn::stream_read(std::shared_ptr<QStream> s, asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return 0;
  // The bytes are the reader's now: the server may send as many more.
  auto credit = [&](size_t n) {
    if (!failed_ && !s->closed) {
      ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      schedule_flush();
    } else if (!failed_) {
      ngtcp2_conn_extend_max_offset(conn_, n);
    }
  };
  for (;;) {
    if (s->rbuf.size()) {
      size_t n = s->rbuf.take(static_cast<uint8_t*>(buf.data()), buf.size());
      credit(n);
      co_return n;
    }
    if (s->rfin) co_return 0;
    if (!s->error.empty()) throw ProxyError(s->error);
    if (s->reset) throw ProxyError("stream closed");
    s->wait_buf = static_cast<uint8_t*>(buf.data());
    s->wait_cap = buf.size();
    s->wait_n = 0;
    struct Unregister {
      Conn* c;
      QStream* s;
      ~Unregister() {
        s->wait_buf = nullptr;
        s->wait_cap = 0;
        // Left by a cancelled read: the connection's window gets them back.
        if (s->wait_n && !c->failed()) ngtcp2_conn_extend_max_offset(c->conn_, s->wait_n);
        s->wait_n = 0;
      }
    } unregister{this, s.get()};
    co_await s->readable.wait();
    size_t n = s->wait_n;
    s->wait_n = 0;
    if (n) {
      credit(n);
      co_return n;
    }
  }
}

// Bytes of the connection's streams waiting to go out. A stream held back by its flow
// control, or one that will send no more, does not count: those bytes are not about to
// leave, and must not hold back the other streams.
size_t Conn::unsent_total() const {
  size_t n = 0;
  for (auto& [id, s] : streams_)
    if (!s->blocked && !s->closed && !s->reset) n += s->sbuf.unsent_bytes();
  return n;
}

// Wakes waiting writers in turn once half the connection's limit is free, as many as
// that room would take at 64 KiB each; one that finds it taken waits again at the back.
void Conn::wake_room() {
  size_t total = unsent_total();
  if (total >= kConnUnsentLimit / 2) return;
  size_t room = kConnUnsentLimit - total;
  while (!room_q_.empty() && room > 0) {
    auto s = room_q_.front().lock();
    room_q_.pop_front();
    if (!s || s->write_wait != QStream::Wait::room) continue;
    s->writable.wake();
    room -= std::min<size_t>(room, 64u << 10);
  }
}

// Waits until the stream may take more bytes; returns how many.
awaitable<size_t> Conn::wait_room(const std::shared_ptr<QStream>& s) {
  for (;;) {
    if (!s->write_error.empty()) throw ProxyError(s->write_error);
    if (s->closed || s->fin_wanted || s->reset) throw ProxyError("stream closed");
    size_t held = s->sbuf.held(), unsent = s->sbuf.unsent_bytes(), total = unsent_total();
    if (held < kSendLimit && unsent < kUnsentLimit && total < kConnUnsentLimit)
      co_return std::min({kSendLimit - held, kUnsentLimit - unsent, kConnUnsentLimit - total});
    s->write_wait = held >= kSendLimit       ? QStream::Wait::held
                    : unsent >= kUnsentLimit ? QStream::Wait::unsent
                                             : QStream::Wait::room;
    if (s->write_wait == QStream::Wait::room) room_q_.push_back(s);
    struct Clear {
      QStream* s;
      ~Clear() { s->write_wait = QStream::Wait::none; }
    } clear{s.get()};
    co_await s->writable.wait();
  }
}

awaitable<void> Conn::stream_write(std::shared_ptr<QStream> s, asio::const_buffer buf) {
  auto* p = static_cast<const uint8_t*>(buf.data());
  size_t n = buf.size();
  while (n) {
    size_t k = std::min(n, co_await wait_room(s));
    s->sbuf.append(p, k);
    p += k;
    n -= k;
    enqueue(s.get());
    schedule_flush();
  }
}

awaitable<size_t> Conn::stream_write_from(std::shared_ptr<QStream> s, int fd, size_t max) {
  // A read of a few bytes costs as much as one of many: a stream whose turn leaves it little
  // room still reads a good piece, and the limits are passed by that much at most.
  constexpr size_t kMinRead = 64u << 10;
  size_t avail = co_await wait_room(s);
  size_t room = std::min({max, s->read_cap, std::max(kMinRead, avail)});
  // Read straight into the send buffer's blocks: what ngtcp2 sends from is what the
  // socket wrote, and the relay's read buffer and its copy are not needed.
  constexpr size_t kPieces = 32;
  iovec v[kPieces];
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = s->sbuf.tail(v, room, kPieces);
  ssize_t r;
  do r = ::recvmsg(fd, &m, MSG_DONTWAIT);
  while (r < 0 && errno == EINTR);
  if (r <= 0) {
    s->sbuf.trim();
    if (r == 0) co_return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) co_return Stream::kWouldBlock;
    if (errno == ECONNRESET) throw std::system_error(asio::error::connection_reset);
    throw std::system_error(errno, asio::error::get_system_category());
  }
  s->sbuf.commit(static_cast<size_t>(r));
  // As the relay's own buffer: bigger while reads fill it, smaller when they come back small.
  s->read_cap =
      next_read_size(s->read_cap, static_cast<size_t>(r), static_cast<size_t>(r) == room, SendBuffer::kBlock, max);
  enqueue(s.get());
  schedule_flush();
  co_return static_cast<size_t>(r);
}

void Conn::stream_shutdown_write(const std::shared_ptr<QStream>& s) {
  if (failed_ || s->closed || s->fin_wanted) return;
  s->fin_wanted = true;
  enqueue(s.get());
  schedule_flush();
}

void Conn::stream_close(const std::shared_ptr<QStream>& s) {
  if (s->reset) return;
  s->reset = true;
  if (failed_) return;
  // Bytes received and never read would keep the connection's window short of them.
  if (size_t unread = s->rbuf.size()) {
    ngtcp2_conn_extend_max_offset(conn_, unread);
    s->rbuf.clear();
    schedule_flush();
  }
  if (s->closed) return;
  // Done early (or after a clean end that the server has yet to acknowledge): a reset
  // both ways lets go of its buffers now. A stream already finished both ways is gone.
  if (!(s->rfin && s->fin_sent && !s->sbuf.has_unsent())) {
    ngtcp2_conn_shutdown_stream(conn_, s->id, 0);
    schedule_flush();
  }
}

}  // namespace

std::shared_ptr<QuicConn> QuicConn::create(asio::io_context& ioc, QuicOptions opts) {
  return std::make_shared<Conn>(ioc, std::move(opts));
}

}  // namespace zc
