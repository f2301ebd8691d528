#include "transport_mux.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "frames.hpp"
#include "log.hpp"
#include "transport_wait.hpp"

namespace zc {

struct MuxShared {
  size_t concurrency = 1;
  std::string what;
};

namespace {

constexpr size_t kReadSize = 64 * 1024;
// What a sub-connection may have received and not yet read before its main connection
// stops reading until it has.
constexpr size_t kBacklog = 256 * 1024;
// Main connections without sub-connections that an event loop keeps per outbound, and
// for how long. A crowd of tunnels that ends leaves no more than this behind; the next
// crowd finds them ready.
constexpr size_t kIdleKeep = 64;
constexpr std::chrono::seconds kIdleClose{16};
// A frame's data length is two bytes.
constexpr size_t kMaxFrameData = 0xffff;
// The data one read brought for one sub-connection is handed to it in the read's own
// buffer from this much on; less is copied into a buffer of its size, so that a
// sub-connection's backlog of small pieces does not hold a large buffer for each.
constexpr size_t kHandOver = 16 * 1024;

class MuxConn;
class MuxSub;

struct MuxPool {
  std::shared_ptr<MuxShared> sh;
  std::vector<std::shared_ptr<MuxConn>> conns;  // connecting, carrying or idle; never dead

  std::shared_ptr<MuxConn> pick() const;
  void remove(const MuxConn* c) {
    std::erase_if(conns, [c](const std::shared_ptr<MuxConn>& x) { return x.get() == c; });
  }
  size_t idle() const;
};

// Received bytes of a sub-connection, not yet read.
struct Chunk {
  std::unique_ptr<uint8_t[]> p;
  size_t pos = 0, len = 0;
};

class MuxConn : public std::enable_shared_from_this<MuxConn>, MuxDecoder::Sink {
 public:
  MuxConn(std::shared_ptr<MuxShared> sh, std::weak_ptr<MuxPool> pool, const asio::any_io_executor& ex)
      : sh_(std::move(sh)), pool_(std::move(pool)), ex_(ex), ready_(ex), writer_wake_(ex) {}

  bool dead() const { return dead_; }
  const std::string& why() const { return why_; }
  bool connecting() const { return !ws_ && !dead_; }
  bool has_room() const { return !dead_ && !retired_ && places_ < sh_->concurrency; }
  bool idle() const { return subs_.empty() && ws_ && !dead_; }

  // A place and a session id for a new sub-connection (has_room() was true).
  uint16_t reserve() {
    ++places_;
    idle_.disarm();
    uint16_t id = next_id_++;
    if (next_id_ == 0) retired_ = true;  // ids are never used twice on one connection
    return id;
  }
  void attach(MuxSub* s, uint16_t id) { subs_.emplace_back(id, s); }
  // A sub-connection has sent all it will: its place goes to the next one, while what the
  // server still sends for it keeps coming. (The protocol's own client frees the place
  // then too, but drops the rest.)
  void sent_all() { --places_; }
  // The sub-connection is done; with `end` its End frame goes out (`error`: it failed).
  // `placed`: it still held its place.
  void release(MuxSub* s, bool placed, bool end, uint16_t id, bool error);

  void start(StreamPtr ws) {
    ws_ = std::move(ws);
    ready_.wake();
    asio::co_spawn(ex_, run(shared_from_this()), asio::detached);
  }
  awaitable<void> wait_ready() {
    while (connecting()) co_await ready_.wait();
    if (dead_) throw ProxyError(cat(sh_->what, ": ", why_));
  }

  // Frames of one sub-connection, whole, after the End frames waiting.
  awaitable<void> send(std::string_view frames);
  void queue_end(uint16_t id, bool error);
  // Ends the main connection and every sub-connection on it, with one log line (a warning
  // when the server's bytes were at fault).
  void fail(const std::string& why, bool fault);
  // A sub-connection read enough of its backlog for reading to go on.
  void drained() { drained_.wake(); }

 private:
  awaitable<void> run(std::shared_ptr<MuxConn> self);
  awaitable<void> flush(std::shared_ptr<MuxConn> self);
  void deliver(size_t n);
  MuxSub* find(uint16_t id) const {
    for (auto& [i, s] : subs_)
      if (i == id) return s;
    return nullptr;
  }
  bool backlogged() const;
  void data(uint16_t session, const uint8_t* p, size_t n) override {
    pieces_.push_back({session, false, false, static_cast<size_t>(p - block_.get()), n});
  }
  void end(uint16_t session, bool error) override { pieces_.push_back({session, true, error, 0, 0}); }

  struct Piece {
    uint16_t id;
    bool end, error;
    size_t off, len;
  };

  std::shared_ptr<MuxShared> sh_;
  std::weak_ptr<MuxPool> pool_;
  asio::any_io_executor ex_;
  StreamPtr ws_;
  std::vector<std::pair<uint16_t, MuxSub*>> subs_;
  size_t places_ = 0;
  uint16_t next_id_ = 1;
  bool retired_ = false, dead_ = false;
  std::string why_;
  Signal ready_;
  Deadline idle_;
  MuxDecoder dec_;
  std::unique_ptr<uint8_t[]> block_;
  std::vector<Piece> pieces_;
  Wakeup drained_;
  bool writing_ = false, flushing_ = false;
  Signal writer_wake_;
  std::string control_;  // End frames waiting for the connection
};

class MuxSub : public Stream {
 public:
  MuxSub(std::shared_ptr<MuxConn> c, uint16_t id, std::string target)
      : c_(std::move(c)), id_(id), target_(std::move(target)) {
    c_->attach(this, id_);
  }
  ~MuxSub() override { close(); }

  awaitable<size_t> read(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return 0;
    for (;;) {
      if (queued_ > 0) co_return take(buf);
      if (closed_) throw ProxyError("v2ray-plugin: stream closed");
      if (!error_.empty()) throw ProxyError(error_);
      if (remote_end_) co_return 0;
      if (c_->dead()) throw ProxyError("v2ray-plugin: " + c_->why());
      co_await wake_.wait();
    }
  }
  std::optional<size_t> read_now(asio::mutable_buffer buf) override {
    if (queued_ == 0 || buf.size() == 0) return std::nullopt;
    return take(buf);
  }
  awaitable<void> wait_readable() override {
    while (queued_ == 0 && !remote_end_ && error_.empty() && !closed_ && !c_->dead()) co_await wake_.wait();
  }

  awaitable<void> write(asio::const_buffer buf) override {
    if (closed_ || local_end_) throw ProxyError("v2ray-plugin: stream closed");
    if (c_->dead()) throw ProxyError("v2ray-plugin: " + c_->why());
    const char* p = static_cast<const char*>(buf.data());
    size_t n = buf.size();
    if (n == 0) co_return;
    out_.clear();
    while (n > 0) {
      size_t c = std::min(n, kMaxFrameData);
      mux_put_head(out_, id_, opened_ ? nullptr : &target_, c);
      out_.append(p, c);
      opened_ = true;
      p += c;
      n -= c;
    }
    co_await c_->send(out_);
    if (out_.capacity() > 64 * 1024 && buf.size() < 16 * 1024) std::string().swap(out_);  // bulk is over
  }

  // The server keeps sending until its side ends (the protocol's End is a half close there).
  void shutdown_write() override {
    if (closed_ || local_end_) return;
    local_end_ = true;
    c_->sent_all();
    if (opened_ && !end_sent_) {
      end_sent_ = true;
      c_->queue_end(id_, false);
    }
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    std::vector<Chunk>().swap(q_);
    queued_ = 0;
    // Closed before the server's end: it is told to drop what it still has for us.
    c_->release(this, !local_end_, opened_ && !end_sent_, id_, !remote_end_);
  }

  // From the main connection's reader.
  void push(Chunk c) {
    got_data_ = true;
    queued_ += c.len - c.pos;
    q_.push_back(std::move(c));
    wake_.wake();
  }
  // The plugin's server ends sub-connections with the error option whenever its copy
  // toward us stopped short, which is also how most sessions end once we sent our End: after
  // data it is the end of the data; only before any it means the connection failed.
  void remote_end(bool error) {
    remote_end_ = true;
    if (error && !got_data_) error_ = "v2ray-plugin: the server could not carry the connection";
    wake_.wake();
  }
  void conn_failed() { wake_.wake(); }
  size_t queued() const { return queued_; }

 private:
  size_t take(asio::mutable_buffer buf) {
    auto* dst = static_cast<uint8_t*>(buf.data());
    size_t out = 0, before = queued_;
    while (out < buf.size() && head_ < q_.size()) {
      Chunk& c = q_[head_];
      size_t k = std::min(buf.size() - out, c.len - c.pos);
      std::memcpy(dst + out, c.p.get() + c.pos, k);
      c.pos += k;
      out += k;
      if (c.pos == c.len) {
        c.p.reset();
        ++head_;
      }
    }
    if (head_ == q_.size()) {
      head_ = 0;
      if (q_.capacity() > 4) std::vector<Chunk>().swap(q_);
      else q_.clear();
    }
    queued_ -= out;
    if (before >= kBacklog && queued_ < kBacklog) c_->drained();
    return out;
  }

  std::shared_ptr<MuxConn> c_;
  uint16_t id_;
  std::string target_;
  bool opened_ = false, end_sent_ = false, local_end_ = false, remote_end_ = false, closed_ = false;
  bool got_data_ = false;
  std::string error_;
  std::vector<Chunk> q_;
  size_t head_ = 0, queued_ = 0;
  Wakeup wake_;
  std::string out_;
};

std::shared_ptr<MuxConn> MuxPool::pick() const {
  std::shared_ptr<MuxConn> waiting;
  for (auto& c : conns) {
    if (!c->has_room()) continue;
    if (!c->connecting()) return c;
    if (!waiting) waiting = c;
  }
  return waiting;
}

size_t MuxPool::idle() const {
  return static_cast<size_t>(std::count_if(conns.begin(), conns.end(), [](auto& c) { return c->idle(); }));
}

void MuxConn::release(MuxSub* s, bool placed, bool end, uint16_t id, bool error) {
  auto self = shared_from_this();
  std::erase_if(subs_, [s](auto& e) { return e.second == s; });
  if (placed) --places_;
  drained_.wake();  // its backlog, if it had one, is gone
  if (dead_) return;
  if (end) queue_end(id, error);
  if (!subs_.empty()) return;
  if (retired_) {
    fail("every session id used", false);
    return;
  }
  auto pool = pool_.lock();
  if (!pool || pool->idle() > kIdleKeep) {
    fail("enough idle connections", false);
    return;
  }
  idle_.arm(
      ex_, kIdleClose,
      [](void* p) {
        auto* c = static_cast<MuxConn*>(p);
        if (c->idle()) c->fail("idle", false);
      },
      this);
}

void MuxConn::fail(const std::string& why, bool fault) {
  if (dead_) return;
  auto self = shared_from_this();
  dead_ = true;
  why_ = why;
  if (fault) log_warn(sh_->what, ": connection to the server ended: ", why);
  else log_debug(sh_->what, ": connection to the server ended: ", why);
  idle_.disarm();
  if (ws_) ws_->close();
  if (auto p = pool_.lock()) p->remove(this);
  ready_.wake();
  writer_wake_.wake();
  drained_.wake();
  for (auto& [id, s] : subs_) s->conn_failed();
}

awaitable<void> MuxConn::send(std::string_view frames) {
  auto self = shared_from_this();
  while (writing_ && !dead_) co_await writer_wake_.wait();
  if (dead_) throw ProxyError(cat(sh_->what, ": ", why_));
  writing_ = true;
  struct Unlock {
    MuxConn& c;
    ~Unlock() {
      c.writing_ = false;
      c.writer_wake_.wake();
    }
  } unlock{*this};
  try {
    if (!control_.empty()) {
      std::string ends = std::move(control_);
      control_.clear();
      co_await ws_->write(asio::buffer(ends));
    }
    if (!frames.empty()) co_await ws_->write(asio::buffer(frames.data(), frames.size()));
  } catch (const std::exception& e) {
    // Cut inside a frame, the connection can carry no sub-connection any more.
    fail(cat("write: ", e.what()), false);
    throw ProxyError(cat(sh_->what, ": ", e.what()));
  }
}

void MuxConn::queue_end(uint16_t id, bool error) {
  if (dead_) return;
  mux_put_end(control_, id, error);
  if (flushing_) return;
  flushing_ = true;
  asio::co_spawn(ex_, flush(shared_from_this()), asio::detached);
}

awaitable<void> MuxConn::flush(std::shared_ptr<MuxConn> /*keeps it alive*/) {
  try {
    while (!control_.empty() && !dead_) co_await send({});
  } catch (const std::exception&) {
    // fail() has logged it
  }
  flushing_ = false;
}

bool MuxConn::backlogged() const {
  for (auto& [id, s] : subs_)
    if (s->queued() >= kBacklog) return true;
  return false;
}

awaitable<void> MuxConn::run(std::shared_ptr<MuxConn> /*keeps it alive*/) {
  bool small = true;
  try {
    for (;;) {
      // An idle connection waits without its buffer.
      if (small) block_.reset();
      co_await ws_->wait_readable();
      if (dead_) break;
      if (!block_) block_.reset(new uint8_t[kReadSize]);
      size_t n = co_await ws_->read(asio::buffer(block_.get(), kReadSize));
      if (dead_) break;
      if (n == 0) {
        fail("closed by the server", false);
        break;
      }
      small = n < kReadSize / 4;
      deliver(n);
      if (!dec_.error.empty()) {
        fail("bad frame from the server: " + dec_.error, true);
        break;
      }
      while (!dead_ && backlogged()) co_await drained_.wait();
      if (dead_) break;
    }
  } catch (const std::exception& e) {
    fail(cat("read: ", e.what()), false);
  }
}

void MuxConn::deliver(size_t n) {
  pieces_.clear();
  dec_.feed(block_.get(), n, *this);
  // All the data of this read for one sub-connection, and enough of it: the read's buffer
  // goes to it whole, its data moved together at the front.
  int one = -1;
  size_t total = 0;
  for (auto& p : pieces_) {
    if (p.end) continue;
    one = (one == -1 || one == p.id) ? p.id : -2;
    total += p.len;
  }
  if (one >= 0 && total >= kHandOver) {
    if (MuxSub* s = find(static_cast<uint16_t>(one))) {
      size_t at = 0;
      for (auto& p : pieces_) {
        if (p.end) continue;
        std::memmove(block_.get() + at, block_.get() + p.off, p.len);
        at += p.len;
      }
      s->push(Chunk{std::move(block_), 0, at});
    }
  } else if (total > 0) {
    // Each sub-connection's pieces of this read, copied together into one buffer.
    std::vector<std::pair<uint16_t, size_t>> sizes;
    for (auto& p : pieces_) {
      if (p.end || p.len == 0) continue;
      auto it = std::find_if(sizes.begin(), sizes.end(), [&](auto& e) { return e.first == p.id; });
      if (it == sizes.end()) sizes.emplace_back(p.id, p.len);
      else it->second += p.len;
    }
    for (auto& [id, size] : sizes) {
      MuxSub* s = find(id);
      if (!s) continue;  // one that has closed: the server's last bytes for it are dropped
      Chunk c{std::unique_ptr<uint8_t[]>(new uint8_t[size]), 0, 0};
      for (auto& p : pieces_)
        if (!p.end && p.id == id) {
          std::memcpy(c.p.get() + c.len, block_.get() + p.off, p.len);
          c.len += p.len;
        }
      s->push(std::move(c));
    }
  }
  for (auto& p : pieces_)
    if (p.end)
      if (MuxSub* s = find(p.id)) s->remote_end(p.error);
  if (pieces_.capacity() > 256) std::vector<Piece>().swap(pieces_);
}

// The pools of one event loop. Its shutdown drops them while the loop's services still
// exist: a connection's socket must not outlive the loop it was made on.
class MuxPools : public asio::detail::execution_context_service_base<MuxPools> {
 public:
  explicit MuxPools(asio::execution_context& ctx) : asio::detail::execution_context_service_base<MuxPools>(ctx) {}
  void shutdown() override { pools_.clear(); }
  std::shared_ptr<MuxPool> get(const std::shared_ptr<MuxShared>& sh) {
    auto& p = pools_[sh.get()];
    if (!p) {
      p = std::make_shared<MuxPool>();
      p->sh = sh;
    }
    return p;
  }

 private:
  std::map<const MuxShared*, std::shared_ptr<MuxPool>> pools_;
};

}  // namespace

MuxCool::MuxCool(size_t concurrency, std::string what) : sh_(std::make_shared<MuxShared>()) {
  sh_->concurrency = std::max<size_t>(concurrency, 1);
  sh_->what = std::move(what);
}

MuxCool::~MuxCool() = default;

awaitable<StreamPtr> MuxCool::open(std::string target, const Dial& dial) {
  auto ex = co_await asio::this_coro::executor;
  auto pool = asio::use_service<MuxPools>(asio::query(ex, asio::execution::context)).get(sh_);
  if (auto c = pool->pick()) {
    auto sub = std::make_unique<MuxSub>(c, c->reserve(), std::move(target));
    co_await c->wait_ready();
    co_return sub;
  }
  auto c = std::make_shared<MuxConn>(sh_, pool, ex);
  pool->conns.push_back(c);
  auto sub = std::make_unique<MuxSub>(c, c->reserve(), std::move(target));
  StreamPtr ws;
  try {
    ws = co_await dial();
  } catch (const std::exception& e) {
    c->fail(cat("connect: ", e.what()), false);
    throw;
  }
  if (c->dead()) throw ProxyError(cat(sh_->what, ": ", c->why()));
  c->start(std::move(ws));
  co_return sub;
}

}  // namespace zc
