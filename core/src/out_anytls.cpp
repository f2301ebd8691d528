// anytls client. A session is one TLS connection: sha256(password), a length and padding0,
// then frames (command, stream id, length, data) that carry streams, each opened with
// SYN and the SOCKS address of its target. The padding scheme cuts and pads a session's
// first writes; the server may send a newer one, which later sessions of this outbound
// use. As the protocol describes its reuse, a session carries one stream at a time: when
// the stream ends the session goes to the idle pool, the newest idle session takes the
// next stream, and the pool is swept of sessions idle too long. Having no flow control,
// the protocol could not keep one slow stream from stalling others on the same
// connection anyway; and with one stream a session's bytes can wait in the kernel while
// its reader waits for the stream: what it holds stays bounded.
//
// Threads: a session, its streams and its pool belong to the event loop that opened it
// (one pool per loop and outbound); only the padding scheme is shared between loops.
#include <malloc.h>
#include <openssl/evp.h>

#include <map>

#include "anytls_frame.hpp"
#include "log.hpp"
#include "outbound.hpp"
#include "tls.hpp"
#include "transport_wait.hpp"

namespace zc {
namespace {

using namespace anytls;

// Control frames (heartbeat answers, FINs) waiting for the connection beyond this mean
// the server does not read what it asks for.
constexpr size_t kControlLimit = 64 * 1024;

constexpr const char* kRefused = "the server closed it before sending a frame (a wrong password?)";

// Sessions that have ended since the heap was last trimmed. The core trims after a crowd
// of tunnels has gone, but a crowd's sessions leave later, when the pool lets them go.
std::atomic<int> g_ended{0};
constexpr int kTrimAfter = 64;

std::mt19937& rng() {
  thread_local std::mt19937 r{std::random_device{}()};
  return r;
}

// What the sessions of one outbound share, on every loop.
struct Shared {
  std::string tag;
  ServerDialer dialer;
  TlsClientConfig tls;
  std::string auth;  // sha256(password)
  std::chrono::milliseconds check_interval{30000}, idle_timeout{30000};
  size_t min_idle = 0;
  std::atomic<uint64_t> seq{0};

  std::shared_ptr<const PaddingScheme> scheme() {
    std::lock_guard lk(mu_);
    return scheme_;
  }
  void set_scheme(std::shared_ptr<const PaddingScheme> s) {
    std::lock_guard lk(mu_);
    scheme_ = std::move(s);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const PaddingScheme> scheme_{std::shared_ptr<const PaddingScheme>(), &PaddingScheme::initial()};
};

class Session;
class AnyStream;

// The idle sessions of one outbound on one event loop.
struct Pool {
  std::shared_ptr<Shared> shared;
  asio::any_io_executor ex;
  std::vector<std::shared_ptr<Session>> idle;  // oldest first
  Deadline sweep_at;

  void put(std::shared_ptr<Session> s);
  std::shared_ptr<Session> take();
  void remove(const Session* s);
  void sweep();
  // `again`: one more round after a sweep that let sessions go, to trim what they held.
  void arm(bool again = false) {
    if (!sweep_at.armed() && (again || !idle.empty()))
      sweep_at.arm(
          ex, shared->check_interval, [](void* p) { static_cast<Pool*>(p)->sweep(); }, this);
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Shared> sh, std::weak_ptr<Pool> pool, StreamPtr tls,
          std::shared_ptr<const PaddingScheme> scheme, const asio::any_io_executor& ex)
      : sh_(std::move(sh)),
        pool_(std::move(pool)),
        tls_(std::move(tls)),
        scheme_(std::move(scheme)),
        ex_(ex),
        reader_wake_(ex),
        writer_wake_(ex) {
    seq_ = ++sh_->seq;
  }
  ~Session() { g_ended.fetch_add(1, std::memory_order_relaxed); }

  uint64_t seq() const { return seq_; }
  bool dead() const { return dead_; }
  const std::string& why() const { return why_; }
  int64_t idle_since = 0;

  uint32_t open(AnyStream* s) {
    active_ = s;
    return next_sid_++;
  }
  // The stream reads no more: the rest of a frame it was reading is dropped.
  void stop_reading(AnyStream* s);
  void detach(AnyStream* s, bool fin, uint32_t sid);
  void send_fin(uint32_t sid) {
    std::string fin;
    put_frame(fin, kFin, sid);
    queue_control(std::move(fin));
  }

  // One session write (a packet of the padding scheme), after the control frames waiting.
  awaitable<void> send(std::string_view data);
  // The settings frame, once, in front of the first stream's SYN.
  std::string take_settings() {
    if (settings_sent_) return {};
    settings_sent_ = true;
    std::string f;
    put_frame(f, kSettings, 0, client_settings("zorvvpn-core/" ZORV_CORE_VERSION, *scheme_));
    return f;
  }

  // Ends the session: one log line (a warning when the server's bytes were at fault),
  // the connection closed, its stream woken to see it.
  void fail(const std::string& why, bool fault);
  // The connection broke under a read or a write. Before the server's first frame that is
  // most likely its refusal of the password: it closes at once, and a write racing the close
  // sees the reset where a read would have seen the end.
  void broke(const std::string& how, const std::exception& e);

  awaitable<void> read_loop(std::shared_ptr<Session> self);

  // For the stream: the data of the current PSH frame that is its to read.
  size_t pending = 0;
  Stream& tls() { return *tls_; }
  void consumed(size_t n) {
    pending -= n;
    if (pending == 0) reader_wake_.wake();
  }

 private:
  awaitable<std::string> read_data(size_t n);
  awaitable<void> skip(size_t n);
  awaitable<void> handle(const FrameHeader& h);
  void queue_control(std::string frame);
  awaitable<void> flush(std::shared_ptr<Session> self);
  std::string name() const { return cat("anytls[", sh_->tag, "] session ", seq_); }

  std::shared_ptr<Shared> sh_;
  std::weak_ptr<Pool> pool_;
  StreamPtr tls_;
  std::shared_ptr<const PaddingScheme> scheme_;
  asio::any_io_executor ex_;
  uint64_t seq_ = 0;
  uint32_t next_sid_ = 1;
  uint32_t pkt_ = 1;  // packet 0 was the authentication
  uint64_t frames_ = 0;
  bool settings_sent_ = false;
  bool dead_ = false;
  std::string why_;
  AnyStream* active_ = nullptr;
  size_t discard_ = 0;  // data of a frame whose stream went away while it was read
  Signal reader_wake_;  // the stream took its data, or went away
  bool writing_ = false;
  Signal writer_wake_;  // the connection is free to write
  std::string control_;
  bool flushing_ = false;

  friend class AnyStream;
};

class AnyStream : public Stream {
 public:
  AnyStream(std::shared_ptr<Session> s, const asio::any_io_executor& ex) : s_(std::move(s)), wake_(ex) {
    sid_ = s_->open(this);
  }
  ~AnyStream() override { close(); }

  uint32_t sid() const { return sid_; }
  // SYN and the target's address, to go with the first write.
  void set_header(std::string h) { header_ = std::move(h); }

  awaitable<size_t> read(asio::mutable_buffer buf) override {
    Session& s = *s_;
    for (;;) {
      if (!error_.empty()) throw ProxyError(error_);
      if (closed_) throw ProxyError("anytls: stream closed");
      if (local_fin_) co_return 0;
      if (s.pending > 0 && buf.size() > 0) {
        // Straight from the connection into the relay's buffer, never past the frame.
        size_t n = 0;
        try {
          n = co_await s.tls().read(asio::buffer(buf.data(), std::min(buf.size(), s.pending)));
        } catch (const std::system_error& e) {
          // The relay cancelling this read leaves the connection as it was; anything else
          // is the session's end.
          if (e.code() != asio::error::operation_aborted) s.fail(cat("read: ", e.what()), false);
          throw;
        } catch (const std::exception& e) {
          s.fail(cat("read: ", e.what()), false);
          throw;
        }
        if (n == 0) {
          s.fail("the connection ended inside a frame", true);
          continue;
        }
        s.consumed(n);
        co_return n;
      }
      if (remote_fin_) co_return 0;
      if (s.dead()) throw ProxyError("anytls: " + s.why());
      co_await wake_.wait();
    }
  }

  awaitable<void> wait_readable() override {
    while (s_->pending == 0 && !remote_fin_ && !local_fin_ && error_.empty() && !closed_ && !s_->dead())
      co_await wake_.wait();
  }

  awaitable<void> write(asio::const_buffer buf) override {
    Session& s = *s_;
    if (s.dead()) throw ProxyError("anytls: " + s.why());
    if (closed_ || local_fin_) throw ProxyError("anytls: stream closed");
    if (remote_fin_) throw ProxyError("anytls: stream closed by the server");
    std::string_view data(static_cast<const char*>(buf.data()), buf.size());
    if (!header_.empty()) {
      std::string h = std::move(header_);
      header_.clear();
      opened_ = true;
      std::string settings = s.take_settings();
      if (!settings.empty()) {
        // A new session's packet 1 is its settings, the SYN and the address; the
        // client's first bytes are packet 2.
        settings += h;
        co_await s.send(settings);
        h.clear();
        if (data.empty()) co_return;
      }
      put_psh(h, sid_, data);
      co_await s.send(h);
      co_return;
    }
    if (data.empty()) co_return;
    out_.clear();
    out_.reserve(data.size() + (data.size() / kMaxFrameData + 1) * kHeaderSize);
    put_psh(out_, sid_, data);
    co_await s.send(out_);
    // A bulk upload keeps its buffer for the next write; a short exchange gives it back.
    if (data.size() < 32 * 1024) std::string().swap(out_);
  }

  // The protocol has no half close: FIN ("a.k.a EOF mark") ends the stream at both ends,
  // and the server sends nothing for it afterwards. So the client's end of sending ends
  // the stream; waiting on instead would keep the session from the pool until the relay's
  // half-closed time-out whenever the target keeps its connection open.
  void shutdown_write() override {
    if (closed_ || local_fin_ || remote_fin_) return;
    local_fin_ = true;
    s_->stop_reading(this);
    if (opened_ && !s_->dead()) s_->send_fin(sid_);
    wake_.wake();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    std::string().swap(out_);
    s_->detach(this, opened_ && !remote_fin_ && !local_fin_, sid_);
    wake_.wake();
  }

  bool reading() const { return !closed_ && !local_fin_; }

  // From the session's reader.
  void wake() { wake_.wake(); }
  void remote_fin() {
    remote_fin_ = true;
    wake_.wake();
  }
  void refuse(std::string why) {
    error_ = std::move(why);
    wake_.wake();
  }

 private:
  std::shared_ptr<Session> s_;
  uint32_t sid_ = 0;
  std::string header_;
  bool opened_ = false;
  bool closed_ = false;
  bool remote_fin_ = false;
  bool local_fin_ = false;
  std::string error_;
  std::string out_;
  Signal wake_;
};

void Session::stop_reading(AnyStream* s) {
  if (active_ != s || pending == 0) return;
  discard_ += pending;
  pending = 0;
  reader_wake_.wake();
}

void Session::detach(AnyStream* s, bool fin, uint32_t sid) {
  if (active_ != s) return;
  stop_reading(s);
  active_ = nullptr;
  if (dead_) return;
  if (fin) send_fin(sid);
  if (dead_) return;
  if (auto p = pool_.lock()) p->put(shared_from_this());
}

void Session::broke(const std::string& how, const std::exception& e) {
  auto* se = dynamic_cast<const std::system_error*>(&e);
  bool cancelled = se && se->code() == asio::error::operation_aborted;
  if (frames_ == 0 && !cancelled) fail(cat(kRefused, " (", how, ": ", e.what(), ")"), true);
  else fail(cat(how, ": ", e.what()), false);
}

void Session::fail(const std::string& why, bool fault) {
  if (dead_) return;
  dead_ = true;
  why_ = why;
  pending = 0;
  if (fault) log_warn(name(), " to ", sh_->dialer.server.to_string(), " ended: ", why);
  else log_debug(name(), " ended: ", why);
  tls_->close();
  if (auto p = pool_.lock()) p->remove(this);
  reader_wake_.wake();
  writer_wake_.wake();
  if (active_) active_->wake();
}

awaitable<void> Session::send(std::string_view data) {
  while (writing_ && !dead_) co_await writer_wake_.wait();
  if (dead_) throw ProxyError("anytls: " + why_);
  writing_ = true;
  struct Unlock {
    Session& s;
    ~Unlock() {
      s.writing_ = false;
      s.writer_wake_.wake();
    }
  } unlock{*this};
  std::string merged;
  if (!control_.empty()) {
    merged = std::move(control_);
    control_.clear();
    merged.append(data);
    data = merged;
  }
  if (data.empty()) co_return;
  try {
    std::vector<int> plan;
    if (pkt_ < scheme_->stop) plan = packet_plan(*scheme_, pkt_, rng());
    ++pkt_;
    if (plan.empty()) {
      co_await tls_->write(asio::buffer(data));
    } else {
      for (auto& piece : pad_packet(data, plan)) co_await tls_->write(asio::buffer(piece));
    }
  } catch (const std::exception& e) {
    broke("write", e);
    throw ProxyError(cat("anytls: ", e.what()));
  }
}

void Session::queue_control(std::string frame) {
  if (dead_) return;
  if (control_.size() + frame.size() > kControlLimit) {
    fail("the server asks for more answers than it reads", true);
    return;
  }
  control_ += frame;
  if (flushing_) return;
  flushing_ = true;
  asio::co_spawn(ex_, flush(shared_from_this()), asio::detached);
}

awaitable<void> Session::flush(std::shared_ptr<Session> /*keeps it alive*/) {
  try {
    while (!control_.empty() && !dead_) co_await send({});
  } catch (const std::exception&) {
    // fail() has logged it
  }
  flushing_ = false;
}

awaitable<std::string> Session::read_data(size_t n) {
  std::string d(n, '\0');
  if (n) co_await read_exact(*tls_, asio::buffer(d));
  co_return d;
}

awaitable<void> Session::skip(size_t n) {
  if (n == 0) co_return;
  std::unique_ptr<char[]> scratch(new char[std::min<size_t>(n, 16384)]);
  while (n > 0) {
    size_t m = co_await tls_->read(asio::buffer(scratch.get(), std::min<size_t>(n, 16384)));
    if (m == 0) throw ProxyError("unexpected end of stream");
    n -= m;
  }
}

awaitable<void> Session::read_loop(std::shared_ptr<Session> /*keeps it alive*/) {
  bool in_frame = false;
  try {
    char hdr[kHeaderSize];
    for (;;) {
      // An idle session waits without a buffer; the header goes straight into the frame.
      co_await tls_->wait_readable();
      if (dead_) break;
      size_t n = co_await tls_->read(asio::buffer(hdr, kHeaderSize));
      if (n == 0) {
        if (frames_ == 0) fail(kRefused, true);
        else fail("closed by the server", false);
        break;
      }
      in_frame = true;
      if (n < kHeaderSize) co_await read_exact(*tls_, asio::buffer(hdr + n, kHeaderSize - n));
      HeaderParse p = parse_server_header(std::string_view(hdr, kHeaderSize));
      if (p.status != HeaderParse::done) {
        fail("malformed frame: " + p.error, true);
        break;
      }
      ++frames_;
      co_await handle(p.header);
      in_frame = false;
      if (dead_) break;
    }
  } catch (const std::exception& e) {
    if (in_frame && !dead_) fail(cat("the connection ended inside a frame (", e.what(), ")"), true);
    else broke("read", e);
  }
}

awaitable<void> Session::handle(const FrameHeader& h) {
  auto never_opened = [&] { return h.sid == 0 || h.sid >= next_sid_; };
  switch (h.cmd) {
    case kPsh:
      if (never_opened()) {
        fail(cat("data for stream ", h.sid, ", which was never opened"), true);
        co_return;
      }
      if (active_ && active_->sid() == h.sid && active_->reading() && h.len > 0) {
        // The stream reads the data itself; the connection waits for it meanwhile.
        pending = h.len;
        active_->wake();
        while (pending > 0 && !dead_) co_await reader_wake_.wait();
        if (dead_) co_return;
      } else {
        discard_ += h.len;  // a stream that has gone: its last bytes are dropped
      }
      break;
    case kWaste:
      discard_ += h.len;
      break;
    case kFin:
      if (never_opened()) {
        fail(cat("FIN for stream ", h.sid, ", which was never opened"), true);
        co_return;
      }
      if (active_ && active_->sid() == h.sid) active_->remote_fin();
      break;
    case kSynAck: {
      std::string err = co_await read_data(h.len);
      if (never_opened()) {
        fail(cat("SYNACK for stream ", h.sid, ", which was never opened"), true);
        co_return;
      }
      if (!err.empty() && active_ && active_->sid() == h.sid)
        active_->refuse("anytls: the server could not open the stream: " + quote(err.substr(0, 200)));
      break;
    }
    case kHeartRequest: {
      std::string f;
      put_frame(f, kHeartResponse, h.sid);
      queue_control(std::move(f));
      break;
    }
    case kHeartResponse:
      break;
    case kAlert: {
      std::string text = co_await read_data(h.len);
      fail("the server's alert: " + quote(text.substr(0, 200)), true);
      co_return;
    }
    case kUpdatePaddingScheme: {
      std::string text = co_await read_data(h.len);
      std::string why;
      auto s = PaddingScheme::parse(text, why);
      if (!s) {
        fail("a padding scheme that makes no sense (" + why + ")", true);
        co_return;
      }
      log_debug(name(), ": the server's padding scheme ", s->md5_hex, " for new sessions");
      sh_->set_scheme(std::make_shared<const PaddingScheme>(std::move(*s)));
      break;
    }
    case kServerSettings:
      co_await skip(h.len);  // the server's version; this client needs none of its answers
      break;
    default:
      break;  // parse_server_header refused everything else
  }
  if (discard_ > 0) {
    size_t n = discard_;
    discard_ = 0;
    co_await skip(n);
  }
}

void Pool::put(std::shared_ptr<Session> s) {
  s->idle_since = now_ms();
  auto it = std::upper_bound(idle.begin(), idle.end(), s->seq(),
                             [](uint64_t seq, const std::shared_ptr<Session>& x) { return seq < x->seq(); });
  idle.insert(it, std::move(s));
  arm();
}

std::shared_ptr<Session> Pool::take() {
  while (!idle.empty()) {
    auto s = std::move(idle.back());
    idle.pop_back();
    if (!s->dead()) return s;
  }
  return nullptr;
}

void Pool::remove(const Session* s) {
  std::erase_if(idle, [s](const std::shared_ptr<Session>& x) { return x.get() == s; });
}

void Pool::sweep() {
  // What the last sweeps let go has been freed by now: hand it back to the system.
  if (g_ended.load(std::memory_order_relaxed) >= kTrimAfter) {
    g_ended.store(0, std::memory_order_relaxed);
    malloc_trim(0);
  }
  // The newest min_idle sessions stay whatever their age; older ones idle too long go.
  int64_t now = now_ms();
  std::vector<std::shared_ptr<Session>> old;
  size_t kept = 0;
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
    if (kept < shared->min_idle) {
      ++kept;
      continue;
    }
    if (now - (*it)->idle_since >= shared->idle_timeout.count()) old.push_back(*it);
  }
  for (auto& s : old) s->fail("idle too long", false);
  arm(!old.empty());
}

// The pools of one event loop. Its shutdown drops them while the loop's services still
// exist: a session's socket must not outlive the loop it was made on.
class PoolService : public asio::detail::execution_context_service_base<PoolService> {
 public:
  explicit PoolService(asio::execution_context& ctx) : asio::detail::execution_context_service_base<PoolService>(ctx) {}
  void shutdown() override { pools_.clear(); }
  std::shared_ptr<Pool> get(const std::shared_ptr<Shared>& sh, const asio::any_io_executor& ex) {
    auto& p = pools_[sh.get()];
    if (!p) {
      p = std::make_shared<Pool>();
      p->shared = sh;
      p->ex = ex;
    }
    return p;
  }

 private:
  std::map<const Shared*, std::shared_ptr<Pool>> pools_;
};

class AnyTls : public Outbound {
 public:
  AnyTls(const json& o, const std::string& tag) : Outbound("anytls", tag), sh_(std::make_shared<Shared>()) {
    Shared& s = *sh_;
    s.tag = tag;
    s.dialer.parse(o, "anytls");
    std::string pw = get_string(o, "password", "anytls", true);
    unsigned char d[32];
    unsigned dl = 0;
    EVP_Digest(pw.data(), pw.size(), d, &dl, EVP_sha256(), nullptr);
    s.auth.assign(reinterpret_cast<const char*>(d), dl);
    s.check_interval = parse_duration(o.value("idle_session_check_interval", json()), s.check_interval);
    s.idle_timeout = parse_duration(o.value("idle_session_timeout", json()), s.idle_timeout);
    if (s.check_interval.count() <= 0) throw ConfigError("anytls: idle_session_check_interval must be positive");
    if (s.idle_timeout.count() < 0) throw ConfigError("anytls: idle_session_timeout must not be negative");
    if (auto it = o.find("min_idle_session"); it != o.end() && !it->is_null()) {
      if (!it->is_number_integer() || it->get<int64_t>() < 0)
        throw ConfigError("anytls: min_idle_session must be a non-negative integer");
      s.min_idle = static_cast<size_t>(it->get<int64_t>());
    }
    json tls = o.value("tls", json::object());
    if (!tls.is_object() || !get_bool(tls, "enabled")) throw ConfigError("anytls needs tls enabled");
    s.tls = TlsClientConfig::parse(tls, "anytls");
  }
  void link(OutboundSet& set) override { sh_->dialer.link(set, "anytls"); }
  std::string clash_type() const override { return "AnyTLS"; }

  awaitable<StreamPtr> dial(const Target& t) override {
    auto ex = co_await asio::this_coro::executor;
    auto pool = asio::use_service<PoolService>(asio::query(ex, asio::execution::context)).get(sh_, ex);
    std::shared_ptr<Session> s = pool->take();
    if (s) log_debug("anytls[", sh_->tag, "] session ", s->seq(), " reused for ", t.to_string());
    else s = co_await open_session(pool, ex);
    std::string header;
    auto stream = std::make_unique<AnyStream>(s, ex);
    put_frame(header, kSyn, stream->sid());
    std::string addr;
    put_socks_addr(addr, t, 1, 3, 4);
    put_psh(header, stream->sid(), addr);
    stream->set_header(std::move(header));
    co_return stream;
  }

 private:
  awaitable<std::shared_ptr<Session>> open_session(std::shared_ptr<Pool> pool, asio::any_io_executor ex) {
    auto inner = co_await sh_->dialer.dial();
    auto tls = co_await tls_connect(std::move(inner), sh_->tls, sh_->dialer.server.host);
    auto scheme = sh_->scheme();
    std::string auth = sh_->auth;
    uint16_t pad = padding0_length(*scheme, rng());
    auth.push_back(static_cast<char>(pad >> 8));
    auth.push_back(static_cast<char>(pad & 0xFF));
    auth.append(pad, '\0');
    co_await tls->write(asio::buffer(auth));
    auto s = std::make_shared<Session>(sh_, pool, std::move(tls), std::move(scheme), ex);
    log_debug("anytls[", sh_->tag, "] session ", s->seq(), " opened to ", sh_->dialer.server.to_string());
    asio::co_spawn(ex, s->read_loop(s), asio::detached);
    co_return s;
  }

  std::shared_ptr<Shared> sh_;
};

}  // namespace

OutboundPtr make_anytls(const json& o, const std::string& tag) { return std::make_unique<AnyTls>(o, tag); }

}  // namespace zc
