// Shadowsocks AEAD client: [salt][len+tag][payload+tag]... each way, the target
// address as the first bytes of the first payload.
#include <openssl/rand.h>

#include "obfs.hpp"
#include "outbound.hpp"
#include "ss2022.hpp"
#include "ss_aead.hpp"
#include "transport.hpp"

namespace zc {
namespace {

class SsStream : public Stream {
 public:
  SsStream(StreamPtr inner, const SsMethod& m, const std::vector<uint8_t>& key, std::string header)
      : inner_(std::move(inner)), m_(m), key_(key), header_(std::move(header)) {}
  // The 2022 edition: its own headers each way, longer chunks.
  SsStream(StreamPtr inner, const Ss2022Config& c, std::string header)
      : inner_(std::move(inner)),
        m_(*c.aead),
        key_(c.user_key),
        header_(std::move(header)),
        v2022_(&c),
        max_payload_(kSs2022MaxPayload) {}

  awaitable<void> write(asio::const_buffer buf) override {
    const uint8_t* p = static_cast<const uint8_t*>(buf.data());
    size_t n = buf.size();
    out_len_ = 0;
    if (!enc_ || n > 0) {
      // Room for everything this write produces, taken without clearing it first.
      size_t plain = n + header_.size();
      size_t need = (enc_     ? 0
                     : v2022_ ? v2022_->head_overhead()
                              : m_.salt_len) +
                    plain + (plain / max_payload_ + 1) * kChunkOverhead;
      if (out_cap_ < need) {
        out_.reset(new uint8_t[need]);
        out_cap_ = need;
      }
    }
    if (!enc_ && v2022_) {
      size_t take = 0;
      req_salt_.reset(new uint8_t[m_.salt_len]);
      out_len_ = ss2022_request_head(*v2022_, header_, p, n, out_.get(), take, enc_, req_salt_.get(), unix_now());
      std::string().swap(header_);
      p += take;
      n -= take;
    } else if (!enc_) {
      uint8_t* salt = out_.get();
      ss_salt(salt, m_.salt_len);
      enc_ = session(salt, true);
      out_len_ = m_.salt_len;
      // The address goes out with the first payload, in one chunk where it fits: both are
      // put where that chunk's sealed payload goes and sealed in place, with no string of
      // their own for every connection.
      size_t take = std::min(n, SsAead::kMaxPayload - header_.size());
      uint8_t* first = out_.get() + out_len_ + 2 + SsAead::kTag;
      std::memcpy(first, header_.data(), header_.size());
      if (take > 0) std::memcpy(first + header_.size(), p, take);
      size_t first_len = header_.size() + take;
      std::string().swap(header_);
      seal_chunk(first, first_len);
      p += take;
      n -= take;
    } else if (n == 0) {
      co_return;
    }
    while (n > 0) {
      size_t c = std::min(n, max_payload_);
      seal_chunk(p, c);
      p += c;
      n -= c;
    }
    co_await inner_->write(asio::buffer(out_.get(), out_len_));
    if (out_cap_ > 64 * 1024 && buf.size() < 16 * 1024) {  // bulk is over
      out_.reset();
      out_cap_ = 0;
    }
  }

  // Fills as much of buf as the ciphertext at hand allows: every whole chunk received is
  // opened, straight into buf where it fits, and a chunk that would overrun buf is opened
  // aside and handed over in part. A read that returns a full buffer tells the relay that
  // a bulk transfer is going on; one chunk per read (or a chunk's tail alone) would make it
  // shrink its buffer and send each chunk in several pieces.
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
        if (plain_pos_ < plain_len_) co_return produced;  // buf is full
        plain_pos_ = plain_len_ = 0;
        if (last_small_) plain_.reset();  // no bulk transfer: keep nothing between reads
      }
      while (produced < want) {
        size_t avail = end_ - start_;
        uint8_t* p = in_.get() + start_;
        if (!dec_ && v2022_) {
          Ss2022Response r = ss2022_open_response(*v2022_, req_salt_.get(), p, avail, dec_, unix_now());
          if (!r.error.empty()) throw ProxyError(r.error);
          if (!r.consumed) break;
          req_salt_.reset();
          start_ += r.consumed;
          need_ = r.first_len;
          continue;
        }
        if (!dec_) {
          if (avail < m_.salt_len) break;
          dec_ = session(p, false);
          start_ += m_.salt_len;
          continue;
        }
        if (need_ == 0) {
          if (avail < 2 + SsAead::kTag) break;
          uint8_t l[2];
          if (!dec_->open(p, 2, l)) throw ProxyError("shadowsocks: bad length tag (wrong password or method?)");
          need_ = ((size_t(l[0]) << 8) | l[1]) & max_payload_;
          start_ += 2 + SsAead::kTag;
          continue;
        }
        if (avail < need_ + SsAead::kTag) break;
        if (need_ <= want - produced) {
          if (!dec_->open(p, need_, dst + produced)) throw ProxyError("shadowsocks: bad payload tag");
          produced += need_;
        } else {
          // Opened whole (the tag covers all of it), handed over as far as buf reaches.
          if (!plain_) plain_.reset(new uint8_t[max_payload_]);
          if (!dec_->open(p, need_, plain_.get())) throw ProxyError("shadowsocks: bad payload tag");
          size_t c = want - produced;
          std::memcpy(dst + produced, plain_.get(), c);
          produced = want;
          plain_pos_ = c;
          plain_len_ = need_;
        }
        start_ += need_ + SsAead::kTag;
        need_ = 0;
      }
      if (produced > 0) {
        // Short of a full buffer while the last socket read filled its room: the rest is
        // most likely there already, and taken without waiting it fills this one too.
        if (produced < want && inner_full_ && read_more_now()) continue;
        if (start_ == end_ && last_small_) {
          // All of it handed over and no bulk transfer going on: the stream may now sit
          // idle for hours, and holds no input buffer meanwhile.
          in_.reset();
          in_cap_ = 0;
          start_ = end_ = 0;
        }
        co_return produced;
      }
      if (want == 0) co_return 0;
      // Need more ciphertext.
      if (start_ == end_) {
        start_ = end_ = 0;
        if (last_small_ && !inner_ready_) {
          // Nothing left over and no bulk transfer going on: an idle stream holds no
          // buffer while it waits.
          in_.reset();
          in_cap_ = 0;
          plain_.reset();
          co_await inner_->wait_readable();
        }
      } else {
        compact();
        // A 2022 chunk may be longer than the smallest buffer.
        if (end_ == in_cap_) grow_in();
      }
      inner_ready_ = false;
      if (!in_) {
        in_.reset(new uint8_t[kInBufMin]);  // not cleared: only what is read gets written
        in_cap_ = kInBufMin;
      }
      size_t room = in_cap_ - end_;
      size_t n = co_await inner_->read(asio::buffer(in_.get() + end_, room));
      last_small_ = n <= in_cap_ / 4;
      inner_full_ = n == room;
      if (n == 0) {
        if (end_ == 0 && need_ == 0) co_return 0;
        throw ProxyError("shadowsocks: stream ended inside a chunk");
      }
      end_ += n;
      if (inner_full_) grow_in();
    }
  }

  awaitable<void> wait_readable() override {
    if (plain_pos_ < plain_len_ || end_ > start_) co_return;  // buffered bytes may already decrypt
    co_await inner_->wait_readable();
    inner_ready_ = true;
  }

  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  // Must hold at least one whole chunk of the AEAD edition (salt + length + 0x3FFF payload
  // + tags); the 2022 edition's longer chunks grow it.
  static constexpr size_t kInBufMin = 32 * 1024;
  static constexpr size_t kInBufMax = 256 * 1024;

  static constexpr size_t kChunkOverhead = 2 + 2 * SsAead::kTag;

  // Appends the ciphertext the inner stream has at hand, if any, without waiting.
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

  // Moves the ciphertext not yet opened to the front, making room behind it.
  void compact() {
    if (start_ == 0) return;
    std::memmove(in_.get(), in_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }

  // A bulk transfer: read more at once.
  void grow_in() {
    if (in_cap_ >= kInBufMax) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[in_cap_ * 2]);
    std::memcpy(bigger.get(), in_.get(), end_);
    in_ = std::move(bigger);
    in_cap_ *= 2;
  }

  void seal_chunk(const uint8_t* p, size_t n) {
    uint8_t* at = out_.get() + out_len_;
    out_len_ += kChunkOverhead + n;
    uint8_t l[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
    enc_->seal(l, 2, at);
    enc_->seal(p, n, at + 2 + SsAead::kTag);
  }

  // One direction's cipher, keyed from the session's salt; the subkey stays on the stack.
  std::unique_ptr<SsAead> session(const uint8_t* salt, bool encrypt) const {
    struct Subkey {
      uint8_t b[kMaxSubkey];
      ~Subkey() { OPENSSL_cleanse(b, sizeof b); }
    } sk;
    if (key_.size() > sizeof sk.b) throw std::runtime_error("shadowsocks: key too long");
    ss_subkey(key_, salt, m_.salt_len, sk.b);
    return std::make_unique<SsAead>(m_, sk.b, encrypt);
  }

  StreamPtr inner_;
  const SsMethod& m_;
  const std::vector<uint8_t>& key_;
  std::string header_;
  std::unique_ptr<SsAead> enc_, dec_;
  std::unique_ptr<uint8_t[]> out_;  // sealed bytes of the write under way
  size_t out_cap_ = 0, out_len_ = 0;
  std::unique_ptr<uint8_t[]> in_;
  size_t in_cap_ = 0;
  bool inner_ready_ = false;  // wait_readable saw the inner stream ready; its read will not wait
  bool last_small_ = true;    // the last read filled little of the buffer: no bulk transfer
  bool inner_full_ = false;   // the last read filled all the room it had: more may be waiting
  size_t start_ = 0, end_ = 0, need_ = 0;
  std::unique_ptr<uint8_t[]> plain_;  // an opened chunk that did not fit the caller's buffer
  size_t plain_pos_ = 0, plain_len_ = 0;
  const Ss2022Config* v2022_ = nullptr;
  size_t max_payload_ = SsAead::kMaxPayload;
  std::unique_ptr<uint8_t[]> req_salt_;  // 2022: our salt, until the response has named it
};

class Shadowsocks : public Outbound {
 public:
  Shadowsocks(const json& o, const std::string& tag) : Outbound("shadowsocks", tag) {
    dialer_.parse(o, "shadowsocks");
    std::string method = get_string(o, "method", "shadowsocks", true);
    std::string pw = get_string(o, "password", "shadowsocks", true);
    v2022_ = Ss2022Config::parse(method, pw);
    m_ = v2022_ ? v2022_->aead : SsMethod::find(method);
    if (!m_) throw ConfigError(cat("unsupported shadowsocks method ", quote(method)));
    if (!v2022_) key_ = ss_password_key(pw, m_->key_len);
    std::string plugin = get_string(o, "plugin", "shadowsocks");
    if (plugin == "v2ray-plugin") {
      v2ray_plugin_ = parse_v2ray_plugin(get_string(o, "plugin_opts", "shadowsocks"));
    } else if (!plugin.empty()) {
      obfs_ = ObfsConfig::parse(plugin, get_string(o, "plugin_opts", "shadowsocks"), dialer_.server.host,
                                dialer_.server.port);
      if (!obfs_) throw ConfigError(cat("shadowsocks plugin ", quote(plugin), " is not supported"));
    }
    if (o.contains("multiplex") && o["multiplex"].is_object() && get_bool(o["multiplex"], "enabled"))
      throw ConfigError("multiplex is not supported");
  }
  void link(OutboundSet& s) override { dialer_.link(s, "shadowsocks"); }

  awaitable<StreamPtr> dial(const Target& t) override {
    StreamPtr s;
    if (v2ray_plugin_) s = co_await v2ray_plugin_->open(dialer_);
    else s = co_await dialer_.dial();
    if (obfs_) s = obfs_wrap(std::move(s), *obfs_);
    std::string header;
    put_socks_addr(header, t);
    if (v2022_) co_return std::make_unique<SsStream>(std::move(s), *v2022_, std::move(header));
    co_return std::make_unique<SsStream>(std::move(s), *m_, key_, std::move(header));
  }
  std::string clash_type() const override { return "Shadowsocks"; }

 private:
  ServerDialer dialer_;
  const SsMethod* m_ = nullptr;
  std::vector<uint8_t> key_;
  std::unique_ptr<V2rayPlugin> v2ray_plugin_;
  std::optional<Ss2022Config> v2022_;
  std::optional<ObfsConfig> obfs_;
};

}  // namespace

OutboundPtr make_shadowsocks(const json& o, const std::string& tag) { return std::make_unique<Shadowsocks>(o, tag); }

}  // namespace zc
