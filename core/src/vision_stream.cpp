#include "vision_stream.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "log.hpp"
#include "vision.hpp"

namespace zc {
namespace {

using namespace vision;

constexpr std::string_view kFlow = "xtls-rprx-vision";
// A whole record's plaintext: while padding lasts, each read takes one record.
constexpr size_t kReadBuf = 16 * 1024 + 256;

bool app_data_start(std::string_view b) { return b.size() >= 6 && b[0] == 0x17 && b[1] == 0x03 && b[2] == 0x03; }

class VisionStream : public Stream {
 public:
  VisionStream(StreamPtr tls, Tls13Handover& ho, const std::array<uint8_t, 16>& uuid, std::string header)
      : tls_(std::move(tls)), ho_(ho), uuid_(uuid), unpad_(uuid), header_(std::move(header)) {
    uint64_t seed = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    rng_ = PadRng(seed);
    ho_.one_record_per_read(true);
  }

  awaitable<size_t> read(asio::mutable_buffer buf) override {
    for (;;) {
      if (pos_ < pending_.size()) {
        size_t n = std::min(buf.size(), pending_.size() - pos_);
        std::memcpy(buf.data(), pending_.data() + pos_, n);
        pos_ += n;
        if (pos_ == pending_.size()) {
          std::string().swap(pending_);
          pos_ = 0;
        }
        co_return n;
      }
      if (read_direct_) co_return co_await ho_.under().read(buf);
      if (read_plain_) co_return co_await tls_->read(buf);
      if (!in_) in_.reset(new char[kReadBuf]);
      size_t n = co_await tls_->read(asio::buffer(in_.get(), kReadBuf));
      if (n == 0) {
        if (!answered_ || unpad_.mid_block()) throw ProxyError("vless vision: the server closed inside a padded block");
        co_return 0;
      }
      take(std::string_view(in_.get(), n));
    }
  }

  awaitable<void> write(asio::const_buffer buf) override {
    if (write_direct_) co_return co_await ho_.under().write(buf);
    if (!padding_) co_return co_await tls_->write(buf);
    std::string_view data(static_cast<const char*>(buf.data()), buf.size());
    if (data.empty() && header_.empty()) co_return;
    if (!data.empty()) watch_.look(data);
    std::string out = std::move(header_);
    header_.clear();
    out.reserve(out.size() + data.size() + (data.size() / kMaxContent + 1) * (kUuidSize + kBlockHead + 1400));
    uint8_t last = kContinue;
    if (data.empty()) {
      // Nothing to send yet but the request: a block of padding alone hides its length.
      pad_block(out, {}, kContinue, uuid_once(), true, rng_);
    }
    bool long_padding = watch_.is_tls;
    while (!data.empty()) {
      std::string_view chunk = data.substr(0, kMaxContent);
      data.remove_prefix(chunk.size());
      const bool final_chunk = data.empty();
      uint8_t cmd = kContinue;
      if (watch_.is_tls && app_data_start(chunk)) {
        // The inner TLS is sending records it encrypted itself: its handshake's sizes are
        // behind, padding ends with this write.
        padding_ = false;
        if (final_chunk) cmd = watch_.direct_ok ? kDirect : kEnd;
        pad_block(out, chunk, cmd, uuid_once(), true, rng_);
        long_padding = false;
        last = cmd;
        continue;
      }
      if (!watch_.tls12_or_above && watch_.packets_left <= 1) {
        // Not TLS inside, or not yet told: padding ends after the first packets, and the
        // rest stays in the outer TLS.
        padding_ = false;
        pad_block(out, chunk, kEnd, uuid_once(), long_padding, rng_);
        out.append(data);
        last = kEnd;
        break;
      }
      if (final_chunk && !padding_) cmd = watch_.direct_ok ? kDirect : kEnd;
      pad_block(out, chunk, cmd, uuid_once(), long_padding, rng_);
      last = cmd;
    }
    co_await tls_->write(asio::buffer(out));
    if (last == kDirect) {
      ho_.stop_writing();
      write_direct_ = true;
      log_debug("vless vision: uplink goes direct");
    } else if (last == kEnd) {
      log_debug("vless vision: uplink padding ended");
    }
  }

  void shutdown_write() override {
    if (write_direct_) ho_.under().shutdown_write();
    else tls_->shutdown_write();
  }
  void close() override { tls_->close(); }
  tcp::socket* raw_socket() override {
    return read_direct_ && write_direct_ && pos_ == pending_.size() ? ho_.under().raw_socket() : nullptr;
  }
  awaitable<void> wait_readable() override {
    if (pos_ < pending_.size()) co_return;
    if (read_direct_) co_return co_await ho_.under().wait_readable();
    co_await tls_->wait_readable();
  }

 private:
  const uint8_t* uuid_once() {
    if (uuid_sent_) return nullptr;
    uuid_sent_ = true;
    return uuid_.data();
  }

  // One record's plaintext while the server's padding lasts.
  void take(std::string_view in) {
    if (!answered_) {
      // The answer: version 0 and its add-ons, before the first block.
      while (!in.empty() && !answered_) {
        answer_.push_back(in.front());
        in.remove_prefix(1);
        if (static_cast<uint8_t>(answer_[0]) != 0) throw ProxyError("vless: unexpected response version");
        if (answer_.size() >= 2 && answer_.size() == 2 + static_cast<uint8_t>(answer_[1])) answered_ = true;
      }
      if (!answered_) return;
      std::string().swap(answer_);
    }
    size_t before = pending_.size();
    size_t used = unpad_.feed(in, pending_);
    if (unpad_.state() == Unpadder::failed) throw ProxyError("vless vision: " + unpad_.error());
    if (pending_.size() > before) watch_.look(std::string_view(pending_).substr(before));
    if (unpad_.state() == Unpadder::ended || unpad_.state() == Unpadder::direct) {
      pending_.append(in.substr(used));  // after the last block: plain bytes
      in_.reset();
      if (unpad_.state() == Unpadder::ended) {
        read_plain_ = true;
        ho_.one_record_per_read(false);
        log_debug("vless vision: downlink padding ended after ", unpad_.blocks(), " blocks");
      } else {
        // The server writes straight on the connection from here: what our TLS layer
        // read past this record is already that.
        pending_.append(ho_.take_unread());
        read_direct_ = true;
        log_debug("vless vision: downlink goes direct after ", unpad_.blocks(), " blocks");
      }
    }
  }

  StreamPtr tls_;
  Tls13Handover& ho_;
  std::array<uint8_t, 16> uuid_;
  Unpadder unpad_;
  TlsWatch watch_;
  PadRng rng_;
  std::string header_;  // the request, sent with the first write
  bool uuid_sent_ = false;
  bool padding_ = true;  // our writes are still padded
  bool write_direct_ = false, read_direct_ = false, read_plain_ = false;
  bool answered_ = false;
  std::string answer_;
  std::unique_ptr<char[]> in_;
  std::string pending_;  // content taken out of blocks, not yet handed out
  size_t pos_ = 0;
};

}  // namespace

void vision_prepare(TlsClientConfig& tls, bool has_transport, const std::string& where) {
  const std::string flow = cat(where, ": flow ", quote(std::string(kFlow)));
  if (!tls.enabled) throw ConfigError(flow + " needs tls");
  if (has_transport) throw ConfigError(flow + " needs a plain TCP transport");
  if (SSL_CTX_get_max_proto_version(tls.ctx.get()) != 0 &&
      SSL_CTX_get_max_proto_version(tls.ctx.get()) < TLS1_3_VERSION)
    throw ConfigError(flow + " needs TLS 1.3");
  if (tls.own) return;
  auto shape = tls13::hello_shape("chrome");
  auto own = std::make_shared<Tls13Options>();
  own->shape = std::move(*shape);
  own->alpn = tls.alpn;
  own->insecure = tls.insecure;
  X509_STORE* store = SSL_CTX_get_cert_store(tls.ctx.get());
  X509_STORE_up_ref(store);
  own->roots = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
  own->tickets = std::make_shared<Tls13Tickets>();
  own->chains = std::make_shared<VerifiedChains>();
  tls.own = std::move(own);
}

StreamPtr vision_stream(StreamPtr tls, const std::array<uint8_t, 16>& uuid, const std::string& header) {
  auto* ho = dynamic_cast<Tls13Handover*>(tls.get());
  if (!ho) throw ProxyError("vless vision: the outer TLS cannot hand over its connection");
  // The add-ons: one protobuf string field (1) naming the flow, in place of "none".
  std::string h = header.substr(0, 17);
  h.push_back(static_cast<char>(2 + kFlow.size()));
  h.push_back(0x0a);
  h.push_back(static_cast<char>(kFlow.size()));
  h.append(kFlow);
  h.append(header, 18, std::string::npos);
  return std::make_unique<VisionStream>(std::move(tls), *ho, uuid, std::move(h));
}

}  // namespace zc
