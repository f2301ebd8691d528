// VMess client (AEAD header, alter_id 0): the request header goes out with the first
// payload, the server's answer header comes in front of its first bytes, and both
// directions are chunked (vmess.hpp), or raw bytes for security "zero".
#include <cstring>

#include "outbound.hpp"
#include "tls.hpp"
#include "transport.hpp"
#include "vmess.hpp"

namespace zc {
namespace {

std::optional<std::array<uint8_t, 16>> parse_uuid(const std::string& s) {
  std::array<uint8_t, 16> out{};
  if (s.size() != 36) return std::nullopt;
  size_t j = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int d = v(s[i]);
    if (d < 0) return std::nullopt;
    out[j / 2] = static_cast<uint8_t>(out[j / 2] << 4 | d);
    ++j;
  }
  return out;
}

class VmessStream : public Stream {
 public:
  VmessStream(StreamPtr inner, VmessSession s, std::string header)
      : inner_(std::move(inner)), s_(std::move(s)), header_(std::move(header)) {
    if (s_.chunked()) {
      enc_.emplace(s_, true, true);
      dec_.emplace(s_, false, false);
    }
  }

  awaitable<void> write(asio::const_buffer buf) override {
    const uint8_t* p = static_cast<const uint8_t*>(buf.data());
    size_t n = buf.size();
    if (!enc_) {  // security "zero": the header, then raw bytes
      if (header_.empty()) {
        co_await inner_->write(buf);
        co_return;
      }
      std::string h = std::move(header_);
      std::string().swap(header_);
      h.append(reinterpret_cast<const char*>(p), n);
      co_await inner_->write(asio::buffer(h));
      co_return;
    }
    if (n == 0 && header_.empty()) co_return;  // an empty chunk would end the stream
    size_t need = header_.size() + n + (n / VmessChunks::kMaxPayload + 1) * VmessChunks::kMaxOverhead;
    if (out_cap_ < need) {
      out_.reset(new uint8_t[need]);
      out_cap_ = need;
    }
    size_t len = header_.size();
    std::memcpy(out_.get(), header_.data(), len);
    std::string().swap(header_);
    while (n > 0) {
      size_t c = std::min(n, VmessChunks::kMaxPayload);
      len += enc_->seal(p, c, out_.get() + len);
      p += c;
      n -= c;
    }
    co_await inner_->write(asio::buffer(out_.get(), len));
    if (out_cap_ > 64 * 1024 && buf.size() < 16 * 1024) {  // bulk is over
      out_.reset();
      out_cap_ = 0;
    }
  }

  // Like the shadowsocks stream: every whole chunk at hand is opened, straight into buf
  // where it fits; one that does not is opened aside and handed over in parts.
  awaitable<size_t> read(asio::mutable_buffer buf) override {
    uint8_t* dst = static_cast<uint8_t*>(buf.data());
    const size_t want = buf.size();
    size_t produced = 0;
    for (;;) {
      if (plain_pos_ < plain_len_) {
        size_t c = std::min(want - produced, plain_len_ - plain_pos_);
        std::memcpy(dst + produced, plain_.get() + plain_pos_, c);
        plain_pos_ += c;
        produced += c;
        if (plain_pos_ < plain_len_) co_return produced;
        plain_pos_ = plain_len_ = 0;
        plain_.reset();
      }
      while (produced < want && !eof_) {
        size_t avail = end_ - start_;
        uint8_t* p = in_.get() + start_;
        if (!answered_) {
          VmessAnswer a = vmess_parse_answer(s_, p, avail);
          if (!a.error.empty()) throw ProxyError(a.error);
          if (!a.consumed) break;
          start_ += a.consumed;
          answered_ = true;
          continue;
        }
        if (!dec_) {  // raw bytes after the answer
          if (!avail) break;
          size_t c = std::min(avail, want - produced);
          std::memcpy(dst + produced, p, c);
          produced += c;
          start_ += c;
          continue;
        }
        if (chunk_ == 0) {
          if (avail < dec_->length_size()) break;
          chunk_ = dec_->open_length(p);
          start_ += dec_->length_size();
          continue;
        }
        if (avail < chunk_) break;
        size_t n = dec_->payload_size();
        if (n == 0) {
          eof_ = true;  // the server's end of stream
        } else if (n <= want - produced) {
          dec_->open(p, dst + produced);
          produced += n;
        } else {
          plain_.reset(new uint8_t[n]);
          dec_->open(p, plain_.get());
          size_t c = want - produced;
          std::memcpy(dst + produced, plain_.get(), c);
          produced = want;
          plain_pos_ = c;
          plain_len_ = n;
        }
        start_ += chunk_;
        chunk_ = 0;
      }
      if (produced > 0 || want == 0) {
        if (produced < want && inner_full_ && !eof_ && read_more_now()) continue;
        if (start_ == end_) release_in();
        co_return produced;
      }
      if (eof_) co_return 0;
      if (start_ == end_) {
        start_ = end_ = 0;
        if (!inner_ready_) {
          release_in();
          co_await inner_->wait_readable();
        }
      } else {
        compact();
        if (end_ == in_cap_) grow_in();
      }
      inner_ready_ = false;
      if (!in_) {
        in_.reset(new uint8_t[kInBufMin]);
        in_cap_ = kInBufMin;
      }
      size_t room = in_cap_ - end_;
      size_t n = co_await inner_->read(asio::buffer(in_.get() + end_, room));
      inner_full_ = n == room;
      if (n == 0) {
        if (start_ == end_ && chunk_ == 0 && answered_) co_return 0;
        throw ProxyError("vmess: stream ended inside a chunk");
      }
      end_ += n;
      if (inner_full_) grow_in();
    }
  }

  awaitable<void> wait_readable() override {
    if (plain_pos_ < plain_len_ || end_ > start_) co_return;
    co_await inner_->wait_readable();
    inner_ready_ = true;
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }
  tcp::socket* raw_socket() override {
    return !enc_ && header_.empty() && answered_ && start_ == end_ ? inner_->raw_socket() : nullptr;
  }

 private:
  static constexpr size_t kInBufMin = 32 * 1024;
  static constexpr size_t kInBufMax = 256 * 1024;

  bool read_more_now() {
    compact();
    size_t room = in_cap_ - end_;
    std::optional<size_t> n = room ? inner_->read_now(asio::buffer(in_.get() + end_, room)) : std::nullopt;
    inner_full_ = n && *n == room;
    if (!n) return false;
    end_ += *n;
    if (inner_full_) grow_in();
    return true;
  }
  void compact() {
    if (start_ == 0) return;
    std::memmove(in_.get(), in_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  void grow_in() {
    if (in_cap_ >= kInBufMax) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[in_cap_ * 2]);
    std::memcpy(bigger.get(), in_.get(), end_);
    in_ = std::move(bigger);
    in_cap_ *= 2;
  }
  // An idle stream holds no input buffer.
  void release_in() {
    if (start_ != end_) return;
    in_.reset();
    in_cap_ = 0;
    start_ = end_ = 0;
  }

  StreamPtr inner_;
  VmessSession s_;
  std::string header_;
  std::optional<VmessChunks> enc_, dec_;
  std::unique_ptr<uint8_t[]> out_;
  size_t out_cap_ = 0;
  std::unique_ptr<uint8_t[]> in_;
  size_t in_cap_ = 0, start_ = 0, end_ = 0;
  size_t chunk_ = 0;  // the size of the chunk whose length was read, 0 between chunks
  bool answered_ = false, eof_ = false, inner_ready_ = false, inner_full_ = false;
  std::unique_ptr<uint8_t[]> plain_;
  size_t plain_pos_ = 0, plain_len_ = 0;
};

class Vmess : public Outbound {
 public:
  Vmess(const json& o, const std::string& tag) : Outbound("vmess", tag) {
    dialer_.parse(o, "vmess");
    auto u = parse_uuid(get_string(o, "uuid", "vmess", true));
    if (!u) throw ConfigError("vmess: uuid is not a UUID");
    cmd_key_ = vmess_cmd_key(*u);
    std::string sec = get_string(o, "security", "vmess", false, "auto");
    if (sec == "auto" || sec == "aes-128-gcm" || sec.empty()) {
      opt_.security = VmessSecurity::aes128gcm;
    } else if (sec == "chacha20-poly1305") {
      opt_.security = VmessSecurity::chacha20poly1305;
    } else if (sec == "none") {
      opt_.security = VmessSecurity::none;
    } else if (sec == "zero") {
      opt_.security = VmessSecurity::zero;
    } else {
      throw ConfigError(cat("vmess security ", quote(sec), " is not supported"));
    }
    if (o.contains("alter_id")) {
      const json& a = o["alter_id"];
      if (!a.is_number_integer() || a.get<int64_t>() < 0) throw ConfigError("vmess: alter_id is not a number");
      if (a.get<int64_t>() != 0)
        throw ConfigError(cat("legacy alter_id ", a.get<int64_t>(), " is not supported (only 0, the AEAD header)"));
    }
    opt_.global_padding = get_bool(o, "global_padding");
    opt_.authenticated_length = get_bool(o, "authenticated_length");
    std::string network = get_string(o, "network", "vmess");
    if (!network.empty() && network != "tcp")
      throw ConfigError(cat("vmess network ", quote(network), " is not supported"));
    tls_ = TlsClientConfig::parse(o.value("tls", json()), "vmess");
    transport_ = parse_transport(o, &tls_, dialer_.server.host);
    if (o.contains("multiplex") && o["multiplex"].is_object() && get_bool(o["multiplex"], "enabled"))
      throw ConfigError("multiplex is not supported");
  }
  void link(OutboundSet& s) override { dialer_.link(s, "vmess"); }

  awaitable<StreamPtr> dial(const Target& t) override {
    auto s = co_await open_transport(transport_.get(), [this] { return connect(); });
    VmessSession session = VmessSession::make(opt_);
    std::string h = vmess_request_header(cmd_key_, session, t, unix_now());
    co_return std::make_unique<VmessStream>(std::move(s), std::move(session), std::move(h));
  }
  std::string clash_type() const override { return "Vmess"; }

 private:
  // The connection under the transport: TCP, then TLS when configured.
  awaitable<StreamPtr> connect() {
    auto s = co_await dialer_.dial();
    if (tls_.enabled) s = co_await tls_connect(std::move(s), tls_, dialer_.server.host);
    co_return s;
  }

  ServerDialer dialer_;
  std::array<uint8_t, 16> cmd_key_{};
  VmessOptions opt_;
  TlsClientConfig tls_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace

OutboundPtr make_vmess(const json& o, const std::string& tag) { return std::make_unique<Vmess>(o, tag); }

}  // namespace zc
