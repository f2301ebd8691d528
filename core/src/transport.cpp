#include "transport.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>

#include "frames.hpp"
#include "log.hpp"
#include "outbound.hpp"
#include "tls.hpp"
#include "transport_mux.hpp"
#include "transport_wait.hpp"

namespace zc {
namespace {

// Random bytes for WebSocket keys and masks from a per-thread pool of the library's
// generator: one call per 4 KiB instead of one per frame.
void random_bytes(uint8_t* out, size_t n) {
  thread_local uint8_t pool[4096];
  thread_local size_t left = 0;
  while (n > 0) {
    if (left == 0) {
      if (RAND_bytes(pool, sizeof pool) != 1) throw ProxyError("no random bytes");
      left = sizeof pool;
    }
    size_t take = std::min(n, left);
    std::memcpy(out, pool + sizeof pool - left, take);
    left -= take;
    out += take;
    n -= take;
  }
}

std::string base64(const uint8_t* p, size_t n, bool url) {
  static const char* std_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* t = url ? url_chars : std_chars;
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    for (int k = 3; k >= 0; --k) out.push_back(t[(v >> (6 * k)) & 63]);
  }
  size_t r = n - i;
  if (r > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (r == 2) v |= uint32_t(p[i + 1]) << 8;
    out.push_back(t[(v >> 18) & 63]);
    out.push_back(t[(v >> 12) & 63]);
    if (r == 2) out.push_back(t[(v >> 6) & 63]);
    if (!url) out.append(r == 1 ? "==" : "=");  // the URL form for early data has no padding
  }
  return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

bool clean_header_text(const std::string& s) {
  for (unsigned char c : s)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

// `headers`: names to a value or a list of values.
Headers parse_headers(const json& t, const std::string& w) {
  Headers out;
  auto it = t.find("headers");
  if (it == t.end() || it->is_null()) return out;
  if (!it->is_object()) throw ConfigError(w + ": headers must be an object");
  for (auto& [k, v] : it->items()) {
    std::vector<std::string> vals;
    if (v.is_string()) vals.push_back(v.get<std::string>());
    else if (v.is_array())
      for (auto& e : v) {
        if (!e.is_string()) throw ConfigError(cat(w, ": header ", quote(k), " must be text"));
        vals.push_back(e.get<std::string>());
      }
    else throw ConfigError(cat(w, ": header ", quote(k), " must be text"));
    if (k.empty() || !clean_header_text(k) || k.find(':') != std::string::npos)
      throw ConfigError(cat(w, ": bad header name ", quote(k)));
    for (auto& s : vals) {
      if (!clean_header_text(s)) throw ConfigError(cat(w, ": bad value of header ", quote(k)));
      out.emplace_back(k, s);
    }
  }
  return out;
}

std::string parse_path(const json& t, const std::string& w, const char* fallback = "/") {
  std::string p = get_string(t, "path", w, false, fallback);
  if (p.empty()) p = fallback;
  if (p[0] != '/') p.insert(p.begin(), '/');
  for (unsigned char c : p)
    if (c <= ' ' || c == 0x7f) throw ConfigError(w + ": path must not hold blanks or control characters");
  return p;
}

// Takes the Host header out of `headers` when it is there (it replaces the default).
std::string take_host(Headers& h, std::string fallback) {
  for (auto it = h.begin(); it != h.end(); ++it)
    if (lower(it->first) == "host") {
      fallback = it->second;
      h.erase(it);
      break;
    }
  return fallback;
}

std::string request_head(const std::string& method, const std::string& path, const std::string& host,
                         const Headers& headers, const char* extra) {
  std::string h = cat(method, " ", path, " HTTP/1.1\r\nHost: ", host, "\r\n", extra);
  for (auto& [k, v] : headers) h += cat(k, ": ", v, "\r\n");
  h += "\r\n";
  return h;
}

// "HTTP/1.1 <code> ..." -> code, or 0.
int status_of(const std::string& head) {
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
  auto sp = head.find(' ');
  if (sp == std::string::npos || sp + 4 > head.size()) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return 0;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

std::string first_line(const std::string& head) { return head.substr(0, std::min(head.find('\r'), size_t(80))); }

// Decoded bytes read ahead of the caller: a framing's heads come out of every read, so a
// read straight into the caller's buffer would never fill it and the relay, which grows
// its buffer only after full reads, would carry a bulk download in its smallest pieces.
// So the source is read into a buffer a little larger than the caller's (room for the
// heads), and what is decoded beyond the caller's buffer waits here for the next read.
struct Spill {
  std::unique_ptr<char[]> data;
  size_t pos = 0, len = 0;

  bool empty() const { return pos == len; }
  size_t take(asio::mutable_buffer buf) {
    size_t c = std::min(buf.size(), len - pos);
    std::memcpy(buf.data(), data.get() + pos, c);
    pos += c;
    if (pos == len) {
      data.reset();
      pos = len = 0;
    }
    return c;
  }
  // Reads from `inner` and decodes with `decode(uint8_t*, size_t) -> size_t`; returns the
  // decoded bytes handed to `buf` (0 only at the end of the source).
  template <typename Decode>
  awaitable<size_t> fill(Stream& inner, asio::mutable_buffer buf, Decode&& decode) {
    if (!empty()) {
      // The rest of the last read alone would be a short read, and the relay takes short
      // reads for a source running dry (it shrinks its buffer and gives it back): a bulk
      // download would go out in pieces of a few KiB. So what the source already holds
      // joins it, without waiting.
      size_t c = take(buf);
      if (c < buf.size()) c += top_up(inner, asio::buffer(static_cast<char*>(buf.data()) + c, buf.size() - c), decode);
      co_return c;
    }
    size_t want = buf.size() + buf.size() / 32 + 64;
    std::unique_ptr<char[]> raw(new char[want]);
    for (;;) {
      size_t n = co_await inner.read(asio::buffer(raw.get(), want));
      if (n == 0) co_return 0;
      std::optional<size_t> d = decode(reinterpret_cast<uint8_t*>(raw.get()), n);
      if (!d) co_return 0;  // the framing ended the stream
      if (*d == 0) continue;
      data = std::move(raw);
      pos = 0;
      len = *d;
      co_return take(buf);
    }
  }

  // Decoded bytes from what `inner` has at hand now, into `buf`; the excess is kept.
  // Only while nothing is kept.
  template <typename Decode>
  size_t top_up(Stream& inner, asio::mutable_buffer buf, Decode& decode) {
    if (!empty() || buf.size() == 0) return 0;
    size_t want = buf.size() + buf.size() / 32 + 64;
    std::unique_ptr<char[]> raw(new char[want]);
    std::optional<size_t> n = inner.read_now(asio::buffer(raw.get(), want));
    if (!n || *n == 0) return 0;
    std::optional<size_t> d = decode(reinterpret_cast<uint8_t*>(raw.get()), *n);
    if (!d || *d == 0) return 0;  // an end of the framing shows at the next read
    data = std::move(raw);
    pos = 0;
    len = *d;
    return take(buf);
  }
};

// ---- ws -----------------------------------------------------------------------------

struct WsOptions {
  std::string path, host;
  Headers headers;
  size_t max_early = 0;
  std::string early_header;
};

class WsStream : public Stream {
 public:
  WsStream(StreamPtr inner, const WsOptions& o) : inner_(std::move(inner)), opts_(&o) {}

  // Sends the handshake request (with `early` bytes of payload when asked) and, unless the
  // answer is left to the first read, checks it.
  awaitable<void> handshake(const uint8_t* early, size_t early_n, bool wait_answer) {
    uint8_t k[16];
    random_bytes(k, sizeof k);
    key_ = base64(k, sizeof k, false);
    std::string path = opts_->path;
    Headers headers = opts_->headers;
    if (early_n > 0) {
      std::string ed = base64(early, early_n, true);
      if (opts_->early_header.empty()) path += ed;
      else headers.emplace_back(opts_->early_header, ed);
    }
    std::string req = request_head("GET", path, opts_->host, headers,
                                   cat("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ", key_,
                                       "\r\nSec-WebSocket-Version: 13\r\n")
                                       .c_str());
    co_await inner_->write(asio::buffer(req));
    sent_ = true;
    started_.wake();
    if (wait_answer) co_await answer();
  }

  awaitable<size_t> read(asio::mutable_buffer buf) override {
    if (!answered_) {
      while (!sent_) co_await started_.wait();
      co_await answer();
    }
    bool pong = false;
    auto decode = [this, &pong](uint8_t* p, size_t n) -> std::optional<size_t> {
      if (dec_.closed) return std::nullopt;
      size_t d = dec_.feed(p, n);
      if (!dec_.error.empty()) throw ProxyError("ws: bad frame from server: " + dec_.error);
      pong = pong || dec_.pong_due;
      if (d == 0 && dec_.closed) return std::nullopt;
      return d;
    };
    if (!ready_.empty()) {
      size_t c = std::min(buf.size(), ready_.size() - ready_pos_);
      std::memcpy(buf.data(), ready_.data() + ready_pos_, c);
      ready_pos_ += c;
      if (ready_pos_ == ready_.size()) {
        std::string().swap(ready_);
        ready_pos_ = 0;
        // As for the rest of a decode: frames already here join it (see Spill::fill).
        c += spill_.top_up(*inner_, asio::buffer(static_cast<char*>(buf.data()) + c, buf.size() - c), decode);
      }
      if (pong) co_await send_pong();
      co_return c;
    }
    if (spill_.empty() && dec_.closed) co_return 0;
    size_t c = co_await spill_.fill(*inner_, buf, decode);
    if (pong) co_await send_pong();
    co_return c;
  }

  awaitable<void> write(asio::const_buffer buf) override {
    const auto* p = static_cast<const uint8_t*>(buf.data());
    size_t n = buf.size();
    if (!sent_) {
      // Early data: the first bytes ride in the handshake request.
      size_t e = std::min(n, opts_->max_early);
      co_await handshake(p, e, false);
      p += e;
      n -= e;
    }
    if (n == 0) co_return;
    while (writing_) co_await write_turn_.wait();
    writing_ = true;
    try {
      out_.clear();
      uint8_t mask[4];
      random_bytes(mask, 4);
      ws_put_head(out_, 2, n, mask);
      size_t at = out_.size();
      out_.append(reinterpret_cast<const char*>(p), n);
      ws_mask(reinterpret_cast<uint8_t*>(out_.data()) + at, n, mask);
      co_await inner_->write(asio::buffer(out_));
      if (out_.capacity() > 64 * 1024) std::string().swap(out_);  // idle tunnels keep no bulk buffer
    } catch (...) {
      writing_ = false;
      write_turn_.wake();
      throw;
    }
    writing_ = false;
    write_turn_.wake();
  }

  awaitable<void> wait_readable() override {
    if (!ready_.empty() || !spill_.empty()) co_return;
    while (!sent_) co_await started_.wait();
    co_await inner_->wait_readable();
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  awaitable<void> answer() {
    std::string rest;
    std::string head = co_await read_http_head(*inner_, rest, 16 * 1024);
    answered_ = true;
    if (status_of(head) != 101) throw ProxyError("ws: handshake refused: " + first_line(head));
    std::string accept;
    for (auto& l : header_lines(head))
      if (lower(l.substr(0, l.find(':'))) == "sec-websocket-accept") accept = header_value(l);
    if (accept != ws_accept_for(key_)) throw ProxyError("ws: handshake answer has a wrong Sec-WebSocket-Accept");
    if (!rest.empty()) {
      size_t d = dec_.feed(reinterpret_cast<uint8_t*>(rest.data()), rest.size());
      if (!dec_.error.empty()) throw ProxyError("ws: bad frame from server: " + dec_.error);
      rest.resize(d);
      ready_ = std::move(rest);
      if (dec_.pong_due) co_await send_pong();
    }
  }

  awaitable<void> send_pong() {
    dec_.pong_due = false;
    std::string f;
    uint8_t mask[4];
    random_bytes(mask, 4);
    ws_put_head(f, 10, dec_.pong.size(), mask);
    size_t at = f.size();
    f += dec_.pong;
    ws_mask(reinterpret_cast<uint8_t*>(f.data()) + at, dec_.pong.size(), mask);
    while (writing_) co_await write_turn_.wait();
    writing_ = true;
    try {
      co_await inner_->write(asio::buffer(f));
    } catch (...) {
      writing_ = false;
      throw;
    }
    writing_ = false;
    write_turn_.wake();
  }

  StreamPtr inner_;
  const WsOptions* opts_;
  std::string key_;
  bool sent_ = false, answered_ = false, writing_ = false;
  Wakeup started_, write_turn_;
  WsDecoder dec_;
  Spill spill_;
  std::string ready_;  // payload that came with the handshake answer
  size_t ready_pos_ = 0;
  std::string out_;
};

class WsTransport : public Transport {
 public:
  explicit WsTransport(WsOptions o) : o_(std::move(o)) {}
  awaitable<StreamPtr> open(const Dial& dial) override {
    auto ws = std::make_unique<WsStream>(co_await dial(), o_);
    if (o_.max_early == 0) co_await ws->handshake(nullptr, 0, true);
    co_return ws;
  }
  const char* name() const override { return "ws"; }

 private:
  WsOptions o_;
};

// ---- httpupgrade, and http without TLS: one HTTP/1.1 exchange, then the bare stream ----

class Http1Transport : public Transport {
 public:
  Http1Transport(bool upgrade, std::string method, std::string path, std::vector<std::string> hosts, Headers h)
      : upgrade_(upgrade),
        method_(std::move(method)),
        path_(std::move(path)),
        hosts_(std::move(hosts)),
        headers_(std::move(h)) {}
  awaitable<StreamPtr> open(const Dial& dial) override {
    auto s = co_await dial();
    const std::string& host = hosts_.size() == 1 ? hosts_[0] : hosts_[pick(hosts_.size())];
    std::string req =
        request_head(method_, path_, host, headers_, upgrade_ ? "Connection: Upgrade\r\nUpgrade: websocket\r\n" : "");
    co_await s->write(asio::buffer(req));
    std::string rest;
    std::string head = co_await read_http_head(*s, rest, 16 * 1024);
    int want = upgrade_ ? 101 : 200;
    if (status_of(head) != want) throw ProxyError(cat(name(), ": server answered ", first_line(head)));
    if (rest.empty()) co_return s;
    co_return std::make_unique<PrefixStream>(std::move(s), std::move(rest));
  }
  const char* name() const override { return upgrade_ ? "httpupgrade" : "http"; }

 private:
  static size_t pick(size_t n) {
    thread_local std::minstd_rand r{std::random_device{}()};
    return r() % n;
  }
  bool upgrade_;
  std::string method_, path_;
  std::vector<std::string> hosts_;
  Headers headers_;
};

// ---- HTTP/2: http over TLS and grpc ---------------------------------------------------

struct H2Options {
  bool grpc = false;
  bool tls = false;
  std::string method = "PUT", path = "/";
  std::vector<std::string> hosts;
  Headers headers;
  std::chrono::milliseconds idle_timeout{0}, ping_timeout{15000};
  bool permit_without_stream = false;
};

// Per stream: how far the server may send ahead of what the tunnel has handed out. It
// bounds what a tunnel whose client does not read can hold.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;
constexpr size_t kMaxStreamsPerConn = 100;
// A connection without streams is closed after this long.
constexpr std::chrono::seconds kH2IdleClose{60};

class H2Tunnel;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(const H2Options& o, asio::any_io_executor ex) : opts_(o), ex_(std::move(ex)) {}
  ~H2Session() {
    if (s_) nghttp2_session_del(s_);
  }

  // Starts HTTP/2 on `io`: preface and settings go out with the first request.
  void start(StreamPtr io);
  bool usable() const {
    return io_ && !dead_ && streams_.size() < kMaxStreamsPerConn && nghttp2_session_check_request_allowed(s_);
  }
  bool connecting() const { return !io_ && !dead_; }
  void fail_connect() {
    dead_ = true;
    ready_.cancel();
  }
  asio::steady_timer& ready() { return ready_; }
  std::unique_ptr<H2Tunnel> open_stream();

  awaitable<void> flush();
  void flush_later() {
    if (flushing_ || dead_) return;
    asio::co_spawn(
        ex_,
        [self = shared_from_this()]() -> awaitable<void> {
          try {
            co_await self->flush();
          } catch (const std::exception&) {
          }
        },
        asio::detached);
  }
  void forget(int32_t id);
  nghttp2_session* ns() { return s_; }
  const asio::any_io_executor& executor() const { return ex_; }
  const std::string& failure() const { return failure_; }
  bool dead() const { return dead_; }

 private:
  friend class H2Tunnel;
  awaitable<void> run();
  void fail_all(const std::string& why);
  void arm_idle();
  void arm_health();
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u);
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl, const uint8_t* value,
                       size_t vl, uint8_t, void* u);
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* u);

  const H2Options opts_;  // a copy: a session may outlive its outbound (a reload)
  asio::any_io_executor ex_;
  StreamPtr io_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, H2Tunnel*> streams_;
  bool dead_ = false, flushing_ = false;
  std::string failure_;
  std::string out_;
  asio::steady_timer ready_{ex_, asio::steady_timer::time_point::max()};
  Deadline idle_, health_;
  int64_t last_frame_ms_ = 0;
  bool ping_out_ = false;
  int64_t ping_sent_ms_ = 0;
};

class H2Tunnel : public Stream {
 public:
  H2Tunnel(std::shared_ptr<H2Session> s, int32_t id) : sess_(std::move(s)), id_(id) {}
  ~H2Tunnel() override { close(); }

  awaitable<size_t> read(asio::mutable_buffer buf) override {
    while (in_.size() == in_pos_) {
      if (!error_.empty()) throw ProxyError(error_);
      if (eof_) co_return 0;
      co_await readable_.wait();
    }
    if (!answered_ok_) throw ProxyError(error_.empty() ? "http2: no answer" : error_);
    size_t c = std::min(buf.size(), in_.size() - in_pos_);
    std::memcpy(buf.data(), in_.data() + in_pos_, c);
    in_pos_ += c;
    size_t credit = c;
    if (in_pos_ == in_.size()) {
      std::string().swap(in_);
      in_pos_ = 0;
      credit = raw_unconsumed_;  // gun framing: what was received, not what was decoded
    }
    credit = std::min(credit, raw_unconsumed_);
    raw_unconsumed_ -= credit;
    if (credit > 0 && !closed_) {
      nghttp2_session_consume_stream(sess_->ns(), id_, credit);
      sess_->flush_later();
    }
    co_return c;
  }

  awaitable<void> write(asio::const_buffer buf) override {
    if (buf.size() == 0) co_return;
    if (!error_.empty()) throw ProxyError(error_);
    if (closed_ || shut_) throw ProxyError("http2: stream closed");
    while (out_n_ > 0) co_await sent_.wait();  // one writer at a time
    pre_.clear();
    pre_pos_ = 0;
    if (sess_->opts_.grpc) gun_put_head(pre_, buf.size());
    out_ = static_cast<const uint8_t*>(buf.data());
    out_n_ = buf.size();
    nghttp2_session_resume_data(sess_->ns(), id_);
    co_await sess_->flush();
    while (out_n_ > 0 || pre_pos_ < pre_.size()) {
      if (!error_.empty()) throw ProxyError(error_);
      if (closed_) throw ProxyError("http2: stream closed");
      co_await sent_.wait();
    }
  }

  awaitable<void> wait_readable() override {
    while (in_.size() == in_pos_ && error_.empty() && !eof_) co_await readable_.wait();
  }

  void shutdown_write() override {
    if (shut_ || closed_) return;
    shut_ = true;
    nghttp2_session_resume_data(sess_->ns(), id_);
    sess_->flush_later();
  }
  void close() override {
    if (closed_) return;
    closed_ = true;
    nghttp2_submit_rst_stream(sess_->ns(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    sess_->forget(id_);
    sess_->flush_later();
    readable_.wake();
    sent_.wake();
  }

  static ssize_t source(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                        void*) {
    auto* t = static_cast<H2Tunnel*>(src->ptr);
    size_t done = 0;
    if (t->pre_pos_ < t->pre_.size()) {
      size_t c = std::min(len, t->pre_.size() - t->pre_pos_);
      std::memcpy(buf, t->pre_.data() + t->pre_pos_, c);
      t->pre_pos_ += c;
      done += c;
    }
    size_t c = std::min(len - done, t->out_n_);
    if (c > 0) {
      std::memcpy(buf + done, t->out_, c);
      t->out_ += c;
      t->out_n_ -= c;
      done += c;
    }
    if (t->out_n_ == 0 && t->pre_pos_ == t->pre_.size()) {
      t->sent_.wake();
      if (t->shut_) *flags |= NGHTTP2_DATA_FLAG_EOF;
      else if (done == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(done);
  }

 private:
  friend class H2Session;
  void fail(const std::string& why) {
    if (error_.empty() && !eof_) error_ = why;
    closed_ = true;
    readable_.wake();
    sent_.wake();
  }

  std::shared_ptr<H2Session> sess_;
  int32_t id_;
  bool closed_ = false, shut_ = false, eof_ = false, answered_ok_ = false;
  std::string error_;
  std::string in_;  // received, not yet handed out
  size_t in_pos_ = 0;
  size_t raw_unconsumed_ = 0;
  GunDecoder gun_;
  std::string pre_;  // the gun head of the write in progress
  size_t pre_pos_ = 0;
  const uint8_t* out_ = nullptr;
  size_t out_n_ = 0;
  Wakeup readable_, sent_;
  std::string grpc_status_, grpc_message_;
};

void H2Session::start(StreamPtr io) {
  io_ = std::move(io);
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data);
  nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_close);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // A server's header block is bounded (nghttp2 refuses larger ones).
  nghttp2_option_set_max_send_header_block_length(opt, 64 * 1024);
  nghttp2_session_client_new2(&s_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 64 * 1024}};
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 3);
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  last_frame_ms_ = now_ms();
  ready_.cancel();
  asio::co_spawn(
      ex_, [self = shared_from_this()]() -> awaitable<void> { co_await self->run(); }, asio::detached);
  arm_health();
}

std::unique_ptr<H2Tunnel> H2Session::open_stream() {
  const auto& o = opts_;
  std::string host = o.hosts.size() == 1 ? o.hosts[0] : o.hosts[static_cast<size_t>(now_ms()) % o.hosts.size()];
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back(":method", o.method);
  h.emplace_back(":scheme", o.tls ? "https" : "http");
  h.emplace_back(":authority", host);
  h.emplace_back(":path", o.path);
  if (o.grpc) {
    h.emplace_back("content-type", "application/grpc");
    h.emplace_back("te", "trailers");
  }
  for (auto& [k, v] : o.headers) h.emplace_back(lower(k), v);
  std::vector<nghttp2_nv> nv;
  for (auto& [k, v] : h)
    nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  auto t = std::make_unique<H2Tunnel>(shared_from_this(), 0);
  nghttp2_data_provider dp;
  dp.source.ptr = t.get();
  dp.read_callback = &H2Tunnel::source;
  int32_t id = nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), &dp, t.get());
  if (id < 0) {
    t->closed_ = true;
    throw ProxyError(cat("http2: cannot open a stream: ", nghttp2_strerror(id)));
  }
  t->id_ = id;
  streams_[id] = t.get();
  idle_.disarm();
  return t;
}

void H2Session::forget(int32_t id) {
  streams_.erase(id);
  if (streams_.empty()) arm_idle();
}

void H2Session::arm_idle() {
  if (dead_) return;
  idle_.arm(
      ex_, kH2IdleClose,
      [](void* p) {
        auto* s = static_cast<H2Session*>(p);
        if (!s->streams_.empty()) return;
        s->fail_all("idle");
      },
      this);
}

// The dialect's health check: after idle_timeout without a frame from the server, a PING;
// no answer within ping_timeout closes the connection (and its streams).
void H2Session::arm_health() {
  if (opts_.idle_timeout.count() <= 0 || dead_) return;
  auto every = std::min(opts_.idle_timeout, std::max(opts_.ping_timeout, std::chrono::milliseconds(1000)));
  health_.arm(
      ex_, every,
      [](void* p) {
        auto* s = static_cast<H2Session*>(p);
        int64_t now = now_ms();
        if (s->ping_out_ && now - s->ping_sent_ms_ >= s->opts_.ping_timeout.count()) {
          log_info("http2: no answer to a PING within ", s->opts_.ping_timeout.count(), " ms; closing the connection");
          s->fail_all("http2: ping timeout");
          return;
        }
        bool want = s->opts_.permit_without_stream || !s->streams_.empty();
        if (!s->ping_out_ && want && now - s->last_frame_ms_ >= s->opts_.idle_timeout.count()) {
          nghttp2_submit_ping(s->s_, NGHTTP2_FLAG_NONE, nullptr);
          s->ping_out_ = true;
          s->ping_sent_ms_ = now;
          s->flush_later();
        }
        s->arm_health();
      },
      this);
}

awaitable<void> H2Session::flush() {
  if (flushing_ || dead_) co_return;
  flushing_ = true;
  auto self = shared_from_this();
  try {
    for (;;) {
      while (out_.size() < 64 * 1024) {
        const uint8_t* d = nullptr;
        ssize_t n = nghttp2_session_mem_send(s_, &d);
        if (n < 0) throw ProxyError(cat("http2: ", nghttp2_strerror(static_cast<int>(n))));
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
      }
      if (out_.empty()) break;
      co_await io_->write(asio::buffer(out_));
      out_.clear();
      if (dead_) break;
    }
  } catch (const std::exception& e) {
    flushing_ = false;
    fail_all(cat("http2: write: ", e.what()));
    throw;
  }
  if (out_.capacity() > 128 * 1024) std::string().swap(out_);
  flushing_ = false;
}

awaitable<void> H2Session::run() {
  auto self = shared_from_this();
  try {
    std::unique_ptr<uint8_t[]> buf;
    constexpr size_t kBuf = 32 * 1024;
    for (;;) {
      co_await flush();
      if (dead_) break;
      // An idle connection waits without its buffer.
      co_await io_->wait_readable();
      if (!buf) buf.reset(new uint8_t[kBuf]);
      size_t n = co_await io_->read(asio::buffer(buf.get(), kBuf));
      if (n == 0) {
        fail_all("http2: connection closed by server");
        break;
      }
      last_frame_ms_ = now_ms();
      ssize_t r = nghttp2_session_mem_recv(s_, buf.get(), n);
      if (r < 0) {
        log_info("http2: bad data from server: ", nghttp2_strerror(static_cast<int>(r)));
        fail_all(cat("http2: ", nghttp2_strerror(static_cast<int>(r))));
        break;
      }
      if (n < kBuf) buf.reset();
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) {
        fail_all("http2: connection ended by server");
        break;
      }
    }
  } catch (const std::exception& e) {
    fail_all(cat("http2: ", e.what()));
  }
}

void H2Session::fail_all(const std::string& why) {
  if (dead_) return;
  dead_ = true;
  failure_ = why;
  idle_.disarm();
  health_.disarm();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, t] : streams) t->fail(why);
  if (io_) io_->close();
}

int H2Session::on_data(nghttp2_session* ns, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
  auto* s = static_cast<H2Session*>(u);
  nghttp2_session_consume_connection(ns, n);
  auto it = s->streams_.find(id);
  if (it == s->streams_.end()) return 0;
  H2Tunnel* t = it->second;
  if (!t->answered_ok_) {  // data before a 200 answer
    t->fail(t->error_.empty() ? "http2: data before the answer" : t->error_);
    nghttp2_submit_rst_stream(ns, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
    s->streams_.erase(it);
    return 0;
  }
  t->raw_unconsumed_ += n;
  if (t->in_pos_ > 0 && t->in_pos_ == t->in_.size()) {
    t->in_.clear();
    t->in_pos_ = 0;
  }
  size_t old = t->in_.size();
  t->in_.append(reinterpret_cast<const char*>(d), n);
  if (s->opts_.grpc) {
    size_t got = t->gun_.feed(reinterpret_cast<uint8_t*>(t->in_.data()) + old, n);
    t->in_.resize(old + got);
    if (!t->gun_.error.empty()) {
      log_info("grpc: bad message from server: ", t->gun_.error);
      t->fail("grpc: " + t->gun_.error);
      nghttp2_submit_rst_stream(ns, NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
      s->streams_.erase(it);
      return 0;
    }
    // A message that brought no data yet still credits the window once handed out.
    if (got == 0 && t->in_.size() == t->in_pos_) {
      nghttp2_session_consume_stream(ns, id, n);
      t->raw_unconsumed_ -= n;
    }
  }
  t->readable_.wake();
  return 0;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl, const uint8_t* value,
                         size_t vl, uint8_t, void* u) {
  auto* s = static_cast<H2Session*>(u);
  auto it = s->streams_.find(f->hd.stream_id);
  if (it == s->streams_.end() || f->hd.type != NGHTTP2_HEADERS) return 0;
  H2Tunnel* t = it->second;
  std::string_view k(reinterpret_cast<const char*>(name), nl), v(reinterpret_cast<const char*>(value), vl);
  if (k == ":status") {
    if (v == "200") t->answered_ok_ = true;
    else t->error_ = cat("http2: server answered status ", v.substr(0, 3));
  } else if (k == "grpc-status") {
    t->grpc_status_ = std::string(v.substr(0, 16));
  } else if (k == "grpc-message") {
    t->grpc_message_ = std::string(v.substr(0, 200));
  }
  return 0;
}

int H2Session::on_frame(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* s = static_cast<H2Session*>(u);
  if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) s->ping_out_ = false;
  if (f->hd.type == NGHTTP2_GOAWAY) log_debug("http2: server sent GOAWAY");
  auto it = s->streams_.find(f->hd.stream_id);
  if (it == s->streams_.end()) return 0;
  H2Tunnel* t = it->second;
  if (f->hd.type == NGHTTP2_HEADERS && !t->answered_ok_ && t->error_.empty() && f->headers.cat == NGHTTP2_HCAT_RESPONSE)
    t->error_ = "http2: answer without a status";
  if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    if (!t->grpc_status_.empty() && t->grpc_status_ != "0" && t->error_.empty())
      t->error_ = cat("grpc: server ended the stream with status ", t->grpc_status_, " ", t->grpc_message_);
    if (s->opts_.grpc && t->gun_.mid_message() && t->error_.empty()) {
      log_info("grpc: stream ended inside a message");
      t->error_ = "grpc: stream ended inside a message";
    }
    t->eof_ = true;
  }
  t->readable_.wake();
  return 0;
}

int H2Session::on_close(nghttp2_session*, int32_t id, uint32_t code, void* u) {
  auto* s = static_cast<H2Session*>(u);
  auto it = s->streams_.find(id);
  if (it == s->streams_.end()) return 0;
  H2Tunnel* t = it->second;
  s->streams_.erase(it);
  if (s->streams_.empty()) s->arm_idle();
  if (!t->eof_) t->fail(cat("http2: stream reset by server (", nghttp2_http2_strerror(code), ")"));
  t->closed_ = true;
  t->readable_.wake();
  t->sent_.wake();
  return 0;
}

class H2Transport : public Transport {
 public:
  explicit H2Transport(H2Options o) : o_(std::move(o)) {}

  awaitable<StreamPtr> open(const Dial& dial) override {
    auto ex = co_await asio::this_coro::executor;
    void* loop = &asio::query(ex, asio::execution::context);
    for (;;) {
      std::shared_ptr<H2Session> s;
      {
        std::lock_guard lk(mu_);
        s = pool_[loop].lock();
      }
      if (s && s->usable()) co_return s->open_stream();
      if (s && s->connecting()) {
        // Another tunnel of this loop is connecting: its connection will have room.
        co_await s->ready().async_wait(as_tuple_aw);
        if (s->dead()) throw ProxyError(s->failure().empty() ? "http2: connect failed" : s->failure());
        continue;
      }
      s = std::make_shared<H2Session>(o_, ex);
      {
        std::lock_guard lk(mu_);
        pool_[loop] = s;
      }
      StreamPtr io;
      try {
        io = co_await dial();
      } catch (const std::exception& e) {
        s->fail_connect();
        throw;
      }
      s->start(std::move(io));
      co_return s->open_stream();
    }
  }
  const char* name() const override { return o_.grpc ? "grpc" : "http"; }

 private:
  H2Options o_;
  std::mutex mu_;
  std::map<void*, std::weak_ptr<H2Session>> pool_;  // by event loop
};

std::vector<std::string> host_list(const json& t, const char* key) {
  std::vector<std::string> out;
  for (auto& h : string_list(t, key))
    if (!h.empty()) out.push_back(h);
  return out;
}

std::chrono::milliseconds duration_of(const json& t, const char* key, std::chrono::milliseconds fallback) {
  auto it = t.find(key);
  return parse_duration(it == t.end() ? json() : *it, fallback);
}

void want_h2_alpn(TlsClientConfig* tls) {
  if (!tls || !tls->enabled || !tls->alpn.empty() || !tls->ctx) return;
  static const unsigned char h2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(tls->ctx.get(), h2, sizeof h2);
  tls->alpn = {"h2"};
}

}  // namespace

std::string ws_accept_for(const std::string& key) {
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t d[20];
  unsigned dl = 0;
  EVP_Digest(s.data(), s.size(), d, &dl, EVP_sha1(), nullptr);
  return base64(d, dl, false);
}

std::unique_ptr<Transport> parse_transport(const json& o, TlsClientConfig* tls, const std::string& server_host) {
  auto it = o.find("transport");
  if (it == o.end() || it->is_null() || (it->is_object() && it->empty())) return nullptr;
  if (!it->is_object()) throw ConfigError("transport must be an object");
  const json& t = *it;
  std::string type = get_string(t, "type", "transport");
  std::string w = cat("transport ", quote(type));
  bool has_tls = tls && tls->enabled;
  std::string default_host = has_tls && !tls->server_name.empty() ? tls->server_name : server_host;
  if (type == "ws") {
    WsOptions ws;
    ws.path = parse_path(t, w);
    ws.headers = parse_headers(t, w);
    ws.host = take_host(ws.headers, default_host);
    if (auto m = t.find("max_early_data"); m != t.end() && !m->is_null()) {
      if (!m->is_number_unsigned() && !(m->is_number_integer() && m->get<int64_t>() >= 0))
        throw ConfigError(w + ": max_early_data must be a number of bytes");
      ws.max_early = m->get<uint64_t>();
      if (ws.max_early > 64 * 1024) throw ConfigError(w + ": max_early_data above 65536");
    }
    ws.early_header = get_string(t, "early_data_header_name", w);
    if (!clean_header_text(ws.early_header) || ws.early_header.find(':') != std::string::npos)
      throw ConfigError(w + ": bad early_data_header_name");
    return std::make_unique<WsTransport>(std::move(ws));
  }
  if (type == "httpupgrade") {
    Headers h = parse_headers(t, w);
    std::string host = get_string(t, "host", w);
    if (!clean_header_text(host)) throw ConfigError(w + ": bad host");
    host = take_host(h, host.empty() ? default_host : host);
    return std::make_unique<Http1Transport>(true, "GET", parse_path(t, w), std::vector<std::string>{host},
                                            std::move(h));
  }
  if (type == "http" || type == "grpc") {
    H2Options h;
    h.grpc = type == "grpc";
    h.tls = has_tls;
    h.idle_timeout = duration_of(t, "idle_timeout", std::chrono::milliseconds(0));
    h.ping_timeout = duration_of(t, "ping_timeout", std::chrono::milliseconds(15000));
    if (h.ping_timeout.count() <= 0) h.ping_timeout = std::chrono::milliseconds(15000);
    if (h.grpc) {
      std::string svc = get_string(t, "service_name", w);
      for (unsigned char c : svc)
        if (c <= ' ' || c == 0x7f || c == '?' || c == '#') throw ConfigError(w + ": bad service_name");
      h.method = "POST";
      h.path = "/" + svc + "/Tun";
      h.hosts = {default_host};
      h.permit_without_stream = get_bool(t, "permit_without_stream");
    } else {
      h.path = parse_path(t, w);
      h.headers = parse_headers(t, w);
      h.hosts = host_list(t, "host");
      for (auto& x : h.hosts)
        if (!clean_header_text(x)) throw ConfigError(w + ": bad host");
      std::string m = get_string(t, "method", w, false, "PUT");
      if (m.empty()) m = "PUT";
      for (unsigned char c : m)
        if (c <= ' ' || c >= 0x7f) throw ConfigError(w + ": bad method");
      h.method = m;
      std::string hh = take_host(h.headers, "");
      if (h.hosts.empty()) h.hosts = {hh.empty() ? default_host : hh};
      // Without TLS the dialect speaks one plain HTTP/1.1 request.
      if (!has_tls) return std::make_unique<Http1Transport>(false, h.method, h.path, h.hosts, std::move(h.headers));
    }
    want_h2_alpn(tls);
    return std::make_unique<H2Transport>(std::move(h));
  }
  if (type.empty()) throw ConfigError("transport without a type");
  throw ConfigError(cat("transport ", quote(type), " is not supported"));
}

namespace {
class V2rayPluginImpl : public V2rayPlugin {
 public:
  V2rayPluginImpl(TlsClientConfig tls, WsOptions ws, size_t mux)
      : tls_(std::move(tls)),
        ws_(std::move(ws)),
        mux_(mux ? std::make_unique<MuxCool>(mux, "v2ray-plugin") : nullptr) {}
  awaitable<StreamPtr> open(const ServerDialer& dialer) override {
    // Held in this frame: the transport keeps a reference while it dials.
    Transport::Dial dial = [this, &dialer]() -> awaitable<StreamPtr> {
      auto s = co_await dialer.dial();
      if (tls_.enabled) s = co_await tls_connect(std::move(s), tls_, dialer.server.host);
      co_return s;
    };
    if (!mux_) co_return co_await ws_.open(dial);
    // The plugin's server sends every sub-connection to its shadowsocks server whatever
    // the address: ours names that server.
    std::string target;
    put_socks_addr(target, dialer.server, 1, 2, 3, true);
    co_return co_await mux_->open(std::move(target), [this, &dial]() { return ws_.open(dial); });
  }

 private:
  TlsClientConfig tls_;
  WsTransport ws_;
  std::unique_ptr<MuxCool> mux_;
};
}  // namespace

std::unique_ptr<V2rayPlugin> parse_v2ray_plugin(const std::string& opts) {
  const std::string w = "v2ray-plugin";
  std::string mode = "websocket", host = "cloudfront.com", path = "/", cert_raw;
  bool tls = false;
  size_t mux = 1;
  size_t at = 0;
  while (at <= opts.size()) {
    size_t end = opts.find(';', at);
    if (end == std::string::npos) end = opts.size();
    std::string item = opts.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string k = item.substr(0, eq), v = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (k == "tls") tls = true;
    else if (k == "mode") mode = v;
    else if (k == "host") host = v;
    else if (k == "path") path = v;
    else if (k == "certRaw") cert_raw = v;
    else if (k == "mux") {
      // The plugin's own range: 0 (no multiplexing) to 1024 sub-connections at once.
      char* end = nullptr;
      long n = v.empty() ? -1 : std::strtol(v.c_str(), &end, 10);
      if (n < 0 || n > 1024 || *end) throw ConfigError(w + ": mux must be a number from 0 to 1024");
      mux = static_cast<size_t>(n);
    }
  }
  if (mode != "websocket") throw ConfigError(cat(w, ": mode ", quote(mode), " is not supported"));
  if (host.empty() || !clean_header_text(host)) throw ConfigError(w + ": bad host");
  WsOptions ws;
  ws.path = parse_path(json{{"path", path}}, w);
  ws.host = host;
  json tj = {{"enabled", tls}, {"server_name", host}};
  if (!cert_raw.empty()) {
    for (char c : cert_raw)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
        throw ConfigError(w + ": certRaw is not base64");
    std::vector<std::string> pem{"-----BEGIN CERTIFICATE-----"};
    for (size_t i = 0; i < cert_raw.size(); i += 64) pem.push_back(cert_raw.substr(i, 64));
    pem.push_back("-----END CERTIFICATE-----");
    tj["certificate"] = pem;
  }
  TlsClientConfig tc;
  if (tls) tc = TlsClientConfig::parse(tj, w);
  return std::make_unique<V2rayPluginImpl>(std::move(tc), std::move(ws), mux);
}

awaitable<StreamPtr> open_transport(Transport* t, const Transport::Dial& dial) {
  if (!t) co_return co_await dial();
  co_return co_await t->open(dial);
}

}  // namespace zc
