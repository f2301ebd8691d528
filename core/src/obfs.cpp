#include "obfs.hpp"

#include <cstring>

namespace zc {
namespace {

constexpr size_t kTicketMax = 2048;  // first payload carried in the hello's session ticket

// Bytes of the answer at hand, in front of those the inner stream still has.
class ObfsStream : public Stream {
 public:
  ObfsStream(StreamPtr inner, const ObfsConfig& c) : inner_(std::move(inner)), c_(c) {}

  awaitable<void> write(asio::const_buffer buf) override {
    const char* p = static_cast<const char*>(buf.data());
    size_t n = buf.size();
    if (!sent_first_) {
      sent_first_ = true;
      std::string out;
      if (c_.tls) {
        size_t t = std::min(n, kTicketMax);
        out = obfs_client_hello(c_.host, p, t);
        obfs_append_records(out, p + t, n - t);
      } else {
        out = obfs_http_request(c_, n);
        out.append(p, n);
      }
      co_await inner_->write(asio::buffer(out));
      co_return;
    }
    if (!c_.tls || n == 0) {
      co_await inner_->write(buf);
      co_return;
    }
    out_.clear();
    obfs_append_records(out_, p, n);
    co_await inner_->write(asio::buffer(out_));
    if (out_.capacity() > 64 * 1024 && n < 16 * 1024) std::string().swap(out_);
  }

  awaitable<size_t> read(asio::mutable_buffer buf) override {
    char* dst = static_cast<char*>(buf.data());
    if (buf.size() == 0) co_return 0;
    for (;;) {
      if (size_t c = take(dst, buf.size())) co_return c;
      if (passthrough()) co_return co_await inner_->read(buf);
      size_t n = co_await fill();
      if (n == 0) {
        if (in_.size() == pos_ && answered_ && rec_left_ == 0) co_return 0;
        throw ProxyError("obfs: stream ended inside the answer");
      }
    }
  }

  std::optional<size_t> read_now(asio::mutable_buffer buf) override {
    char* dst = static_cast<char*>(buf.data());
    if (size_t c = take(dst, buf.size())) return c;
    if (passthrough()) return inner_->read_now(buf);
    return std::nullopt;
  }

  awaitable<void> wait_readable() override {
    if (pos_ < in_.size()) co_return;
    co_await inner_->wait_readable();
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  // The HTTP disguise is raw bytes once its answer's head and what came with it are gone.
  bool passthrough() const { return !c_.tls && answered_ && pos_ == in_.size(); }

  awaitable<size_t> fill() {
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    } else if (pos_ > 0) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    size_t have = in_.size();
    in_.resize(have + 32 * 1024);
    size_t n = co_await inner_->read(asio::buffer(in_.data() + have, 32 * 1024));
    in_.resize(have + n);
    last_fill_ = n;
    co_return n;
  }

  // Hands over answer bytes already read; 0 when there are none yet.
  size_t take(char* dst, size_t want) {
    std::string_view at(in_.data() + pos_, in_.size() - pos_);
    if (!answered_) {
      ObfsParse p = c_.tls ? obfs_tls_server_hello(at) : obfs_http_answer(at);
      if (!p.error.empty()) throw ProxyError(p.error);
      if (!p.consumed) return 0;
      pos_ += p.consumed;
      answered_ = true;
      at.remove_prefix(p.consumed);
    }
    size_t out = 0;
    while (out < want && !at.empty()) {
      if (c_.tls && rec_left_ == 0) {
        ObfsParse p = obfs_tls_record(at, first_record_, rec_left_);
        if (!p.error.empty()) throw ProxyError(p.error);
        if (!p.consumed) break;
        first_record_ = false;
        pos_ += p.consumed;
        at.remove_prefix(p.consumed);
        continue;
      }
      size_t c = std::min(want - out, at.size());
      if (c_.tls) c = std::min(c, rec_left_), rec_left_ -= c;
      std::memcpy(dst + out, at.data(), c);
      out += c;
      pos_ += c;
      at.remove_prefix(c);
    }
    // All handed over: an idle tunnel keeps no buffer (a TLS bulk transfer, whose reads fill
    // it, keeps it for the next read).
    if (pos_ == in_.size() && (!c_.tls || last_fill_ < 16 * 1024)) {
      std::string().swap(in_);
      pos_ = 0;
    }
    return out;
  }

  StreamPtr inner_;
  const ObfsConfig& c_;
  bool sent_first_ = false, answered_ = false, first_record_ = true;
  std::string in_, out_;
  size_t pos_ = 0;
  size_t rec_left_ = 0;  // payload bytes left in the current TLS record
  size_t last_fill_ = 0;
};

}  // namespace

StreamPtr obfs_wrap(StreamPtr inner, const ObfsConfig& c) { return std::make_unique<ObfsStream>(std::move(inner), c); }

}  // namespace zc
