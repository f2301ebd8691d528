#include "tls13.hpp"

#include <brotli/decode.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "log.hpp"

namespace zc {

using namespace tls13;

void Tls13Tickets::put(const std::string& name, Ticket t) {
  std::lock_guard lk(mu_);
  auto& q = by_name_[name];
  q.push_back(std::move(t));
  if (q.size() > kKeep) q.erase(q.begin());
}

std::optional<Tls13Tickets::Ticket> Tls13Tickets::take(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  auto& q = it->second;
  int64_t now = now_ms();
  while (!q.empty() && now - q.back().received_ms >= int64_t(q.back().lifetime) * 1000) q.pop_back();
  if (q.empty()) return std::nullopt;
  // The newest first, each to one connection; the last one is shared rather than none.
  Ticket t = q.back();
  if (q.size() > 1) q.pop_back();
  return t;
}

namespace {

[[noreturn]] void fail(const std::string& why) { throw ProxyError("tls handshake: " + why); }

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "crypto error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const EVP_MD* md_of(uint16_t cipher) { return cipher == aes256gcm ? EVP_sha384() : EVP_sha256(); }

std::string hash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// HKDF (RFC 5869) through OpenSSL's KDF, extract and expand apart as TLS 1.3 uses them.
std::string hkdf(const EVP_MD* md, int mode, std::string_view key, std::string_view salt_or_info, size_t len) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) fail("no HKDF: " + openssl_error());
  OSSL_PARAM p[5];
  int n = 0;
  p[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  p[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0);
  p[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size());
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
    p[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt_or_info.data()),
                                               salt_or_info.size());
  else
    p[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(salt_or_info.data()),
                                               salt_or_info.size());
  p[n] = OSSL_PARAM_construct_end();
  std::string out(mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? EVP_MD_get_size(md) : len, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), p);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) fail("HKDF: " + openssl_error());
  return out;
}

std::string extract(const EVP_MD* md, std::string_view salt, std::string_view ikm) {
  std::string zeros(EVP_MD_get_size(md), '\0');
  return hkdf(md, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm.empty() ? zeros : ikm, salt.empty() ? zeros : salt, 0);
}

std::string expand_label(const EVP_MD* md, std::string_view secret, std::string_view label, std::string_view ctx,
                         size_t len) {
  std::string info;
  info.push_back(static_cast<char>(len >> 8));
  info.push_back(static_cast<char>(len));
  info.push_back(static_cast<char>(6 + label.size()));
  info += "tls13 ";
  info += label;
  info.push_back(static_cast<char>(ctx.size()));
  info += ctx;
  return hkdf(md, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, info, len);
}

std::string derive_secret(const EVP_MD* md, std::string_view secret, std::string_view label, std::string_view th) {
  return expand_label(md, secret, label, th, EVP_MD_get_size(md));
}

// One direction's record protection: the AEAD with its key, the IV and the sequence
// number that makes each record's nonce.
class RecordKey {
 public:
  RecordKey() = default;
  RecordKey(const RecordKey&) = delete;
  ~RecordKey() { EVP_CIPHER_CTX_free(ctx_); }
  bool active() const { return ctx_ != nullptr; }
  uint64_t seq() const { return seq_; }

  void set(uint16_t cipher, const std::string& secret, bool encrypt) {
    const EVP_MD* md = md_of(cipher);
    const EVP_CIPHER* c = cipher == aes128gcm   ? EVP_aes_128_gcm()
                          : cipher == aes256gcm ? EVP_aes_256_gcm()
                                                : EVP_chacha20_poly1305();
    std::string key = expand_label(md, secret, "key", "", EVP_CIPHER_get_key_length(c));
    std::string iv = expand_label(md, secret, "iv", "", 12);
    std::memcpy(iv_, iv.data(), 12);
    secret_ = secret;
    cipher_ = cipher;
    encrypt_ = encrypt;
    seq_ = 0;
    if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
    if (EVP_CipherInit_ex(ctx_, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr, encrypt) != 1)
      fail("cipher: " + openssl_error());
    OPENSSL_cleanse(key.data(), key.size());
  }
  // KeyUpdate: the next generation of this direction's secret.
  void update() { set(cipher_, expand_label(md_of(cipher_), secret_, "traffic upd", "", secret_.size()), encrypt_); }

  // Seals type + plaintext into a whole record at `out` (5 + n + 1 + 16 bytes).
  size_t seal(uint8_t type, const uint8_t* p, size_t n, uint8_t* out) {
    size_t len = n + 1 + 16;
    out[0] = ct_data;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<uint8_t>(len >> 8);
    out[4] = static_cast<uint8_t>(len);
    uint8_t nonce[12];
    make_nonce(nonce);
    int l = 0;
    // The type byte goes in after the data: copy-free for the payload, one more update.
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) == 1 &&
              EVP_CipherUpdate(ctx_, nullptr, &l, out, 5) == 1 &&
              EVP_CipherUpdate(ctx_, out + 5, &l, p, static_cast<int>(n)) == 1 &&
              EVP_CipherUpdate(ctx_, out + 5 + n, &l, &type, 1) == 1 &&
              EVP_CipherFinal_ex(ctx_, out + 5 + n + 1, &l) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + 5 + n + 1) == 1;
    if (!ok) throw ProxyError("tls write: " + openssl_error());
    return 5 + len;
  }

  // Opens a record (header `h`, body `c` of n bytes) into `out` (n - 16 bytes; may be
  // `c` itself). Returns the inner plaintext length (padding and type removed) and its
  // type, or nullopt when the record does not authenticate.
  std::optional<size_t> open(const uint8_t* h, uint8_t* c, size_t n, uint8_t* out, uint8_t& type) {
    if (n < 17) return std::nullopt;
    uint8_t nonce[12];
    make_nonce(nonce);
    int l = 0;
    size_t m = n - 16;
    bool ok = EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, c + m) == 1 &&
              EVP_CipherUpdate(ctx_, nullptr, &l, h, 5) == 1 &&
              EVP_CipherUpdate(ctx_, out, &l, c, static_cast<int>(m)) == 1 &&
              EVP_CipherFinal_ex(ctx_, out + m, &l) == 1;
    if (!ok) {
      ERR_clear_error();
      return std::nullopt;
    }
    while (m > 0 && out[m - 1] == 0) --m;  // padding
    if (m == 0) return std::nullopt;
    type = out[m - 1];
    return m - 1;
  }

 private:
  void make_nonce(uint8_t* nonce) {
    std::memcpy(nonce, iv_, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
    ++seq_;
  }
  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint8_t iv_[12];
  uint64_t seq_ = 0;
  std::string secret_;
  uint16_t cipher_ = 0;
  bool encrypt_ = true;
};

// Our half of an (EC)DH exchange for one group.
struct KeyShare {
  uint16_t group = 0;
  EVP_PKEY* key = nullptr;
  std::string pub;
  KeyShare() = default;
  KeyShare(KeyShare&& o) noexcept : group(o.group), key(o.key), pub(std::move(o.pub)) { o.key = nullptr; }
  ~KeyShare() { EVP_PKEY_free(key); }
};

const char* curve_name(uint16_t g) {
  switch (g) {
    case group_p256:
      return "P-256";
    case group_p384:
      return "P-384";
    case group_p521:
      return "P-521";
    default:
      return nullptr;
  }
}

bool can_compute(uint16_t g) { return g == group_x25519 || curve_name(g); }

KeyShare make_share(uint16_t group, const std::string& x25519_private) {
  KeyShare s;
  s.group = group;
  if (group == group_x25519) {
    s.key = x25519_private.size() == 32
                ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(x25519_private.data()), 32)
                : EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!s.key) fail("X25519 key: " + openssl_error());
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(s.key, pub, &len);
    s.pub.assign(reinterpret_cast<char*>(pub), len);
  } else {
    s.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_name(group));
    if (!s.key) fail("EC key: " + openssl_error());
    unsigned char* pub = nullptr;
    size_t len = EVP_PKEY_get1_encoded_public_key(s.key, &pub);
    s.pub.assign(reinterpret_cast<char*>(pub), len);
    OPENSSL_free(pub);
  }
  return s;
}

std::string shared_secret(const KeyShare& s, std::string_view peer_pub) {
  EVP_PKEY* peer = nullptr;
  if (s.group == group_x25519) {
    if (peer_pub.size() != 32) fail("bad X25519 key share from the server");
    peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(peer_pub.data()), 32);
  } else {
    if (peer_pub.size() != s.pub.size() || peer_pub.empty() || peer_pub[0] != 4)
      fail("bad EC key share from the server");
    peer = EVP_PKEY_new();
    if (peer && (EVP_PKEY_copy_parameters(peer, s.key) != 1 ||
                 EVP_PKEY_set1_encoded_public_key(peer, reinterpret_cast<const unsigned char*>(peer_pub.data()),
                                                  peer_pub.size()) != 1)) {
      EVP_PKEY_free(peer);
      peer = nullptr;
    }
  }
  if (!peer) fail("bad key share from the server: " + openssl_error());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(s.key, nullptr);
  size_t len = 0;
  std::string out;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) fail("key exchange failed: " + openssl_error());
  return out;
}

}  // namespace

std::optional<std::string> tls13::decompress_certificate(const CompressedCertificate& cc) {
  std::string out(cc.length, '\0');
  bool ok = false;
  if (cc.algorithm == cc_brotli) {
    size_t n = out.size();
    ok = BrotliDecoderDecompress(cc.data.size(), reinterpret_cast<const uint8_t*>(cc.data.data()), &n,
                                 reinterpret_cast<uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS &&
         n == out.size();
  } else if (cc.algorithm == cc_zlib) {
    uLongf n = out.size();
    ok = uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(cc.data.data()),
                    cc.data.size()) == Z_OK &&
         n == out.size();
  } else if (cc.algorithm == cc_zstd) {
    size_t n = ZSTD_decompress(out.data(), out.size(), cc.data.data(), cc.data.size());
    ok = !ZSTD_isError(n) && n == out.size();
  }
  if (!ok) return std::nullopt;
  return out;
}

namespace {

// TLS 1.3 signature schemes: the digest and whether RSA takes PSS padding.
bool scheme_params(uint16_t scheme, const EVP_MD*& md, bool& pss) {
  pss = false;
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256();
      return true;
    case 0x0503:
      md = EVP_sha384();
      return true;
    case 0x0603:
      md = EVP_sha512();
      return true;
    case 0x0804:
    case 0x0809:
      md = EVP_sha256();
      pss = true;
      return true;
    case 0x0805:
    case 0x080a:
      md = EVP_sha384();
      pss = true;
      return true;
    case 0x0806:
    case 0x080b:
      md = EVP_sha512();
      pss = true;
      return true;
    case 0x0807:
    case 0x0808:
      md = nullptr;
      return true;
    default:
      return false;
  }
}

bool verify_signature(X509* leaf, uint16_t scheme, std::string_view sig, std::string_view tbs) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  if (!scheme_params(scheme, md, pss)) return false;
  EVP_PKEY* pk = X509_get0_pubkey(leaf);
  if (!pk) return false;
  int id = EVP_PKEY_get_base_id(pk);
  bool fits = (scheme >> 8) == 4 || (scheme >> 8) == 5 || (scheme >> 8) == 6 ? id == EVP_PKEY_EC
              : scheme == 0x0807                                             ? id == EVP_PKEY_ED25519
              : scheme == 0x0808                                             ? id == EVP_PKEY_ED448
              : scheme <= 0x0806                                             ? id == EVP_PKEY_RSA
                                                                             : id == EVP_PKEY_RSA_PSS;
  if (!fits) return false;
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(mctx, &pctx, md, nullptr, pk) == 1;
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  ok = ok && EVP_DigestVerify(mctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) == 1;
  EVP_MD_CTX_free(mctx);
  ERR_clear_error();
  return ok;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

class Tls13Stream : public Stream, public Tls13Handover {
 public:
  Tls13Stream(StreamPtr inner, std::shared_ptr<const Tls13Options> opt, std::string name)
      : inner_(std::move(inner)), keep_(std::move(opt)), opt_(*keep_), name_(std::move(name)) {}

  awaitable<void> handshake(Tls13Result& res);

  awaitable<size_t> read(asio::mutable_buffer buf) override;
  awaitable<void> write(asio::const_buffer buf) override;
  awaitable<void> wait_readable() override {
    if (plain_len_ > 0 || whole_record()) co_return;
    if (start_ == end_ && in_ && last_small_) {
      // Nothing buffered and no bulk transfer going on: an idle stream holds no input
      // buffer while it waits (a bulk one keeps the size it has grown to).
      in_.reset();
      in_cap_ = 0;
      start_ = end_ = 0;
    }
    co_await inner_->wait_readable();
  }
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

  void one_record_per_read(bool on) override { one_record_ = on; }
  std::string take_unread() override {
    std::string out(reinterpret_cast<const char*>(plain_), plain_len_);
    if (in_) out.append(reinterpret_cast<const char*>(in_.get()) + start_, end_ - start_);
    plain_len_ = 0;
    start_ = end_ = 0;
    in_.reset();
    in_cap_ = 0;
    handed_over_ = true;
    return out;
  }
  void stop_writing() override { writes_stopped_ = true; }
  Stream& under() override { return *inner_; }

 private:
  static constexpr size_t kInBufMin = 24 * 1024;  // holds a whole record
  static constexpr size_t kInBufMax = 256 * 1024;
  static constexpr size_t kOutBatch = 64 * 1024;  // plaintext sealed per write to the socket
  // AES-GCM keys are good for 2^24.5 records (RFC 8446 5.5); we move on well before.
  static constexpr uint64_t kRekeyAfter = 1ull << 23;

  bool whole_record() const {
    if (end_ - start_ < 5) return false;
    size_t len = (size_t(in_[start_ + 3]) << 8) | in_[start_ + 4];
    return end_ - start_ >= 5 + len;
  }
  // Reads more ciphertext from the inner stream; false at its end.
  awaitable<bool> fill() {
    if (!in_) {
      in_.reset(new uint8_t[kInBufMin]);
      in_cap_ = kInBufMin;
      start_ = end_ = 0;
    }
    if (start_ > 0) {
      std::memmove(in_.get(), in_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // Room for the rest of any record: the buffer holds a whole one and only the start
    // of one is left in it after the move.
    size_t room = in_cap_ - end_;
    size_t n = co_await inner_->read(asio::buffer(in_.get() + end_, room));
    if (n == 0) co_return false;
    end_ += n;
    inner_full_ = n == room;
    last_small_ = n <= in_cap_ / 4;
    if (inner_full_) grow();
    co_return true;
  }
  bool read_more_now() {
    if (!in_) return false;
    if (start_ > 0) {
      std::memmove(in_.get(), in_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    size_t room = in_cap_ - end_;
    auto n = room ? inner_->read_now(asio::buffer(in_.get() + end_, room)) : std::nullopt;
    inner_full_ = n && *n == room;
    if (!n || *n == 0) return false;
    end_ += *n;
    if (inner_full_) grow();
    return true;
  }
  // A bulk transfer: read more at once.
  void grow() {
    if (in_cap_ >= kInBufMax) return;
    size_t cap = std::min(kInBufMax, in_cap_ * 2);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
    std::memcpy(bigger.get(), in_.get(), end_);
    in_ = std::move(bigger);
    in_cap_ = cap;
  }

  // The next record during the handshake, opened when keys are in place: its type and
  // plaintext (valid until the next call).
  awaitable<std::pair<uint8_t, std::string_view>> next_record();
  // The next handshake message (its bytes stay in hs_ until the next call).
  awaitable<Handshake> next_handshake();
  void handle_alert(std::string_view body, bool handshake);
  // Post-handshake handshake messages: tickets, key updates.
  void post_handshake(std::string_view data);
  void seal_into(std::string& out, uint8_t type, std::string_view data) {
    size_t at = out.size();
    out.resize(at + 5 + data.size() + 17);
    wr_.seal(type, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
             reinterpret_cast<uint8_t*>(out.data()) + at);
  }
  awaitable<void> send_raw(std::string bytes) { co_await inner_->write(asio::buffer(bytes)); }
  // A KeyUpdate of ours (not asking the peer for one), sealed into `out`, then new keys.
  void key_update_into(std::string& out) {
    seal_into(out, ct_handshake, std::string_view("\x18\x00\x00\x01\x00", 5));
    wr_.update();
  }

  StreamPtr inner_;
  std::shared_ptr<const Tls13Options> keep_;
  const Tls13Options& opt_;
  std::string name_;
  std::unique_ptr<uint8_t[]> in_;
  size_t in_cap_ = 0, start_ = 0, end_ = 0;
  bool inner_full_ = false;  // the last socket read filled all the room it had: more may be waiting
  bool last_small_ = true;   // the last socket read filled little of the buffer: no bulk transfer
  std::string hs_;           // handshake bytes not yet taken as messages
  size_t hs_pos_ = 0;
  RecordKey rd_, wr_;
  uint16_t cipher_ = 0;
  std::string res_master_;
  size_t max_send_ = kMaxPlain;
  // Plaintext of one opened record that did not fit the caller's buffer (in in_).
  uint8_t* plain_ = nullptr;
  size_t plain_len_ = 0;
  std::string post_hs_;  // post-handshake message bytes not yet whole
  bool peer_closed_ = false;
  bool want_key_update_ = false;  // the peer asked for one while a write was sending
  bool out_busy_ = false;
  std::optional<asio::steady_timer> wait_;
  std::unique_ptr<uint8_t[]> out_;  // sealed records of the write under way
  size_t out_cap_ = 0;
  std::string alpn_;
  bool one_record_ = false;      // see one_record_per_read
  bool handed_over_ = false;     // take_unread was called: no more records to read
  bool writes_stopped_ = false;  // stop_writing was called
};

awaitable<std::pair<uint8_t, std::string_view>> Tls13Stream::next_record() {
  for (;;) {
    Record r;
    Parse p = parse_record(std::string_view(reinterpret_cast<char*>(in_.get()) + start_, end_ - start_), r,
                           rd_.active() ? kMaxCipher : kMaxPlain);
    if (p.status == Parse::bad) fail(p.error);
    if (p.status == Parse::need_more) {
      if (!co_await fill()) fail("connection closed by server");
      continue;
    }
    start_ += p.consumed;
    // Middlebox compatibility: a change_cipher_spec may come before the encrypted flight.
    if (r.type == ct_ccs) {
      if (r.body != std::string_view("\x01", 1)) fail("bad change_cipher_spec");
      continue;
    }
    if (!rd_.active()) {
      if (r.type == ct_data) fail("application data before the handshake");
      co_return std::make_pair(r.type, r.body);
    }
    if (r.type != ct_data) {
      if (r.type == ct_alert) co_return std::make_pair(r.type, r.body);  // a plaintext alert: a server's error
      fail("unprotected record after the server hello");
    }
    uint8_t* h = reinterpret_cast<uint8_t*>(const_cast<char*>(r.body.data())) - 5;
    uint8_t* c = h + 5;
    uint8_t type = 0;
    auto n = rd_.open(h, c, r.body.size(), c, type);
    if (!n) fail("bad record mac");
    if (*n > kMaxPlain) fail("record overflow");
    if (type == ct_ccs) fail("change_cipher_spec inside the encrypted handshake");
    co_return std::make_pair(type, std::string_view(reinterpret_cast<char*>(c), *n));
  }
}

void Tls13Stream::handle_alert(std::string_view body, bool handshake) {
  uint8_t level = 0, desc = 0;
  if (parse_alert(body, level, desc).status != Parse::done) fail("bad alert");
  if (desc == 0) {
    if (handshake) fail("connection closed by server");
    peer_closed_ = true;
    return;
  }
  if (desc == 90 && !handshake) return;  // user_canceled: a warning, close_notify follows
  std::string why = "server sent alert " + alert_name(desc);
  if (handshake) fail(why);
  throw ProxyError("tls read: " + why);
}

awaitable<Handshake> Tls13Stream::next_handshake() {
  if (hs_pos_ > 0) {
    hs_.erase(0, hs_pos_);
    hs_pos_ = 0;
  }
  for (;;) {
    Handshake m;
    Parse p = parse_handshake(hs_, m);
    if (p.status == Parse::bad) fail(p.error);
    if (p.status == Parse::done) {
      hs_pos_ = p.consumed;
      co_return m;
    }
    auto [type, body] = co_await next_record();
    if (type == ct_alert) {
      handle_alert(body, true);
      continue;
    }
    if (type != ct_handshake) fail("unexpected record type " + std::to_string(type) + " in the handshake");
    hs_.append(body);
  }
}

awaitable<void> Tls13Stream::handshake(Tls13Result& res) {
  const HelloShape& shape = opt_.shape;
  std::error_code ec;
  asio::ip::make_address(name_, ec);
  const bool is_ip = !ec;

  HelloInput hi;
  hi.server_name = is_ip ? "" : name_;
  hi.alpn = opt_.alpn;
  hi.random.resize(32);
  hi.session_id.resize(32);
  hi.grease_seed.resize(8);
  RAND_bytes(reinterpret_cast<unsigned char*>(hi.random.data()), 32);
  RAND_bytes(reinterpret_cast<unsigned char*>(hi.grease_seed.data()), 8);
  if (!opt_.seal_hello) RAND_bytes(reinterpret_cast<unsigned char*>(hi.session_id.data()), 32);
  std::vector<KeyShare> shares;
  for (uint16_t g : shape.share_groups)
    if (g != kGrease && can_compute(g)) shares.push_back(make_share(g, opt_.x25519_private));
  for (auto& s : shares) hi.shares.emplace_back(s.group, s.pub);

  std::optional<Tls13Tickets::Ticket> ticket;
  bool offers_psk =
      std::find(shape.extensions.begin(), shape.extensions.end(), ext_pre_shared_key) != shape.extensions.end();
  if (opt_.tickets && offers_psk && !opt_.seal_hello) ticket = opt_.tickets->take(name_);
  auto offered = [&](uint16_t c) {
    return std::find(shape.ciphers.begin(), shape.ciphers.end(), c) != shape.ciphers.end();
  };
  if (ticket && !offered(ticket->cipher)) ticket.reset();

  std::string transcript;  // the handshake messages so far, hashed when a secret needs them
  // Builds the hello (with its binder when a ticket is offered) and puts it on the transcript.
  auto make_hello = [&]() {
    if (ticket) {
      hi.psk_identity = ticket->identity;
      hi.psk_age = static_cast<uint32_t>(now_ms() - ticket->received_ms) + ticket->age_add;
      hi.psk_binder_len = EVP_MD_get_size(md_of(ticket->cipher));
    } else {
      hi.psk_identity.reset();
    }
    size_t sid_at = 0;
    std::string hello = build_client_hello(shape, hi, &sid_at);
    if (opt_.seal_hello) {
      opt_.seal_hello(hello, sid_at);
      hi.session_id = hello.substr(sid_at, 32);  // what the server must echo
    }
    if (ticket) {
      const EVP_MD* md = md_of(ticket->cipher);
      std::string early = extract(md, "", ticket->psk);
      std::string binder_key = derive_secret(md, early, "res binder", hash(md, ""));
      std::string fin = expand_label(md, binder_key, "finished", "", EVP_MD_get_size(md));
      size_t at = psk_binder_offset(hello, hi.psk_binder_len);
      std::string binder = hmac(md, fin, hash(md, transcript + hello.substr(0, at)));
      hello.replace(hello.size() - binder.size(), binder.size(), binder);
    }
    transcript += hello;
    return hello;
  };

  std::string hello = make_hello();
  std::string wire;
  // The first hello goes in a record of version 1.0, as browsers send it.
  wire += std::string("\x16\x03\x01", 3);
  wire.push_back(static_cast<char>(hello.size() >> 8));
  wire.push_back(static_cast<char>(hello.size()));
  wire += hello;
  co_await send_raw(std::move(wire));

  Handshake m = co_await next_handshake();
  if (m.type != hs_server_hello) fail("expected a server hello, got message " + std::to_string(m.type));
  ServerHello sh;
  Parse p = parse_server_hello(m.body, sh);
  if (p.status != Parse::done) fail(p.error);
  auto check_common = [&](const ServerHello& s) {
    if (s.version != 0x0304) {
      if (s.downgrade_sentinel) fail("downgrade attempt: a TLS 1.3 server answered an older version");
      fail("server answered TLS 1.2 or older; a utls line speaks TLS 1.3 only");
    }
    if (s.legacy_version != 0x0303) fail("server hello legacy version is not 1.2");
    if (s.session_id != hi.session_id) fail("server hello does not echo our session id");
    if (s.cipher != aes128gcm && s.cipher != aes256gcm && s.cipher != chacha20)
      fail("server chose a cipher we did not offer");
    if (!offered(s.cipher)) fail("server chose a cipher we did not offer");
  };
  // Extensions a server hello may carry are the ones we asked for (RFC 8446 4.1.3/4.2).
  auto check_extensions = [&](std::string_view body, bool retry) {
    std::vector<Extension> exts;
    std::string why;
    size_t fixed = 2 + 32 + 1 + static_cast<uint8_t>(body[34]) + 2 + 1;
    parse_extensions(body.substr(fixed), exts, why);
    for (auto& e : exts) {
      bool ok = e.type == ext_supported_versions || e.type == ext_key_share ||
                (retry ? e.type == ext_cookie : e.type == ext_pre_shared_key && ticket);
      if (!ok) fail("server hello carries extension " + std::to_string(e.type) + " we did not offer");
    }
  };

  if (sh.retry) {
    check_common(sh);
    check_extensions(m.body, true);
    res.retried = true;
    bool have = std::any_of(shares.begin(), shares.end(), [&](auto& s) { return s.group == sh.group; });
    bool listed = std::find(shape.groups.begin(), shape.groups.end(), sh.group) != shape.groups.end();
    if (sh.group == 0 && sh.cookie.empty()) fail("hello retry request changes nothing");
    if (sh.group != 0 && (have || !listed))
      fail("hello retry request for group " + std::to_string(sh.group) + ", which is not acceptable");
    if (sh.group != 0 && !can_compute(sh.group))
      fail("server asks for key share group " + std::to_string(sh.group) + ", which this client cannot compute");
    // The transcript starts over with the hash of the first hello (RFC 8446 4.4.1).
    const EVP_MD* md = md_of(sh.cipher);
    std::string h1 = hash(md, transcript);
    transcript = std::string("\xfe\x00\x00", 3);
    transcript.push_back(static_cast<char>(h1.size()));
    transcript += h1;
    transcript += m.whole;
    if (sh.group != 0) {
      shares.clear();
      shares.push_back(make_share(sh.group, opt_.x25519_private));
    }
    hi.shares.clear();
    for (auto& s : shares) hi.shares.emplace_back(s.group, s.pub);
    hi.cookie = std::string(sh.cookie);
    hi.retry = true;
    if (ticket && md_of(ticket->cipher) != md) ticket.reset();
    uint16_t retry_cipher = sh.cipher;
    if (opt_.seal_hello) hi.session_id.assign(32, '\0');  // the hook seals the new hello afresh
    hello = make_hello();
    wire = std::string("\x14\x03\x03\x00\x01\x01", 6);  // change_cipher_spec, as browsers send here
    wire += std::string("\x16\x03\x03", 3);
    wire.push_back(static_cast<char>(hello.size() >> 8));
    wire.push_back(static_cast<char>(hello.size()));
    wire += hello;
    co_await send_raw(std::move(wire));
    m = co_await next_handshake();
    if (m.type != hs_server_hello) fail("expected a server hello, got message " + std::to_string(m.type));
    sh = ServerHello();
    p = parse_server_hello(m.body, sh);
    if (p.status != Parse::done) fail(p.error);
    if (sh.retry) fail("a second hello retry request");
    if (sh.cipher != retry_cipher) fail("server hello changes the cipher of its retry request");
  }
  check_common(sh);
  check_extensions(m.body, false);
  transcript += m.whole;
  if (hs_pos_ != hs_.size()) fail("handshake messages after the server hello in the same record");
  cipher_ = sh.cipher;
  res.cipher = cipher_;
  const EVP_MD* md = md_of(cipher_);
  const size_t hl = EVP_MD_get_size(md);

  bool resumed = false;
  if (sh.psk) {
    if (!ticket || *sh.psk != 0) fail("server chose a pre-shared key we did not offer");
    if (md_of(ticket->cipher) != md) fail("server resumed with a cipher of another hash");
    resumed = true;
  }
  auto share = std::find_if(shares.begin(), shares.end(), [&](auto& s) { return s.group == sh.group; });
  if (share == shares.end()) fail("server key share for a group we sent none for");
  res.group = sh.group;
  std::string ecdhe = shared_secret(*share, sh.share);

  std::string early = extract(md, "", resumed ? ticket->psk : std::string());
  std::string derived = derive_secret(md, early, "derived", hash(md, ""));
  std::string hs_secret = extract(md, derived, ecdhe);
  OPENSSL_cleanse(ecdhe.data(), ecdhe.size());
  std::string th = hash(md, transcript);
  std::string c_hs = derive_secret(md, hs_secret, "c hs traffic", th);
  std::string s_hs = derive_secret(md, hs_secret, "s hs traffic", th);
  rd_.set(cipher_, s_hs, false);

  // EncryptedExtensions
  m = co_await next_handshake();
  if (m.type != hs_encrypted_extensions) fail("expected encrypted extensions, got message " + std::to_string(m.type));
  EncryptedExtensions ee;
  p = parse_encrypted_extensions(m.body, ee);
  if (p.status != Parse::done) fail(p.error);
  transcript += m.whole;
  const auto& alpn = opt_.alpn.empty() ? shape.alpn : opt_.alpn;
  if (!ee.alpn.empty() && std::find(alpn.begin(), alpn.end(), ee.alpn) == alpn.end())
    fail("server chose an application protocol we did not offer");
  for (uint16_t t : ee.types)
    if (t == ext_key_share || t == ext_supported_versions || t == ext_pre_shared_key || t == ext_cookie)
      fail("encrypted extensions carry extension " + std::to_string(t));
  if (ee.alps && std::find(shape.extensions.begin(), shape.extensions.end(), ee.alps_type) == shape.extensions.end())
    fail("server negotiated application settings we did not offer");
  if (ee.record_size_limit) max_send_ = std::min<size_t>(kMaxPlain, *ee.record_size_limit - 1);
  alpn_ = ee.alpn;
  res.alpn = ee.alpn;

  bool cert_requested = false;
  std::string cert_context;
  if (!resumed) {
    m = co_await next_handshake();
    if (m.type == hs_certificate_request) {
      std::string_view ctx;
      p = parse_certificate_request(m.body, ctx);
      if (p.status != Parse::done) fail(p.error);
      cert_requested = true;
      cert_context = std::string(ctx);
      transcript += m.whole;
      m = co_await next_handshake();
    }
    std::string inflated;
    std::vector<std::string_view> chain;
    if (m.type == hs_compressed_certificate) {
      if (std::find(shape.extensions.begin(), shape.extensions.end(), ext_compress_certificate) ==
          shape.extensions.end())
        fail("server compressed its certificate unasked");
      CompressedCertificate cc;
      p = parse_compressed_certificate(m.body, cc);
      if (p.status != Parse::done) fail(p.error);
      if (std::find(shape.cert_compression.begin(), shape.cert_compression.end(), cc.algorithm) ==
          shape.cert_compression.end())
        fail("server compressed its certificate with an algorithm we did not offer");
      auto plain = decompress_certificate(cc);
      if (!plain) fail("server certificate does not decompress (algorithm " + std::to_string(cc.algorithm) + ")");
      inflated = std::move(*plain);
      res.cert_compression = cc.algorithm;
      p = parse_certificate(inflated, chain);
    } else if (m.type == hs_certificate) {
      p = parse_certificate(m.body, chain);
    } else {
      fail("expected the server's certificate, got message " + std::to_string(m.type));
    }
    if (p.status != Parse::done) fail(p.error);
    transcript += m.whole;

    // A chain accepted a moment ago, byte for byte and for the same name, is taken with
    // the leaf parsed then; CertificateVerify below still proves the server holds its key.
    const bool keep = opt_.chains && !opt_.check_certificate && !opt_.insecure;
    std::string chain_key = keep ? VerifiedChains::key_of(chain, name_, is_ip) : std::string();
    X509Ptr known(
        keep ? opt_.chains->known_leaf(chain_key, VerifiedChains::Mono::now(), VerifiedChains::Wall::now()) : nullptr,
        X509_free);
    const bool taken = known != nullptr;
    std::vector<X509Ptr> certs;
    if (taken) {
      log_debug("tls ", name_, ": certificate chain as accepted a moment ago");
      certs.push_back(std::move(known));
    } else {
      for (auto der : chain) {
        const unsigned char* q = reinterpret_cast<const unsigned char*>(der.data());
        X509* x = d2i_X509(nullptr, &q, static_cast<long>(der.size()));
        if (!x || q != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
          X509_free(x);
          ERR_clear_error();
          fail("server certificate does not parse");
        }
        certs.emplace_back(x, X509_free);
      }
    }
    X509* leaf = certs[0].get();
    CertCheck verdict;
    if (opt_.check_certificate) verdict = opt_.check_certificate(chain, leaf);
    if (verdict.verdict == CertCheck::reject) fail(verdict.reason);
    if (verdict.verdict == CertCheck::verify && !opt_.insecure && !taken) {
      STACK_OF(X509)* rest = sk_X509_new_null();
      for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(rest, certs[i].get());
      X509_STORE_CTX* vctx = X509_STORE_CTX_new();
      X509_STORE_CTX_init(vctx, opt_.roots.get(), leaf, rest);
      X509_STORE_CTX_set_default(vctx, "ssl_server");
      X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(vctx);
      if (is_ip) X509_VERIFY_PARAM_set1_ip_asc(vp, name_.c_str());
      else X509_VERIFY_PARAM_set1_host(vp, name_.c_str(), 0);
      int ok = X509_verify_cert(vctx);
      int err = X509_STORE_CTX_get_error(vctx);
      if (ok == 1 && err == X509_V_OK && keep)
        if (auto until = chain_not_after(vctx))
          opt_.chains->remember(chain_key, *until, VerifiedChains::Mono::now(), leaf);
      X509_STORE_CTX_free(vctx);
      sk_X509_free(rest);
      ERR_clear_error();
      if (ok != 1) fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(err));
    }

    m = co_await next_handshake();
    if (m.type != hs_certificate_verify) fail("expected certificate verify, got message " + std::to_string(m.type));
    CertificateVerify cv;
    p = parse_certificate_verify(m.body, cv);
    if (p.status != Parse::done) fail(p.error);
    // A certificate the hook accepted (REALITY's temporary one) is ed25519 whether or not
    // the browser's hello offered that scheme.
    bool hooked_ed25519 = verdict.verdict == CertCheck::accept && cv.scheme == 0x0807;
    if (!hooked_ed25519 && std::find(shape.sigalgs.begin(), shape.sigalgs.end(), cv.scheme) == shape.sigalgs.end())
      fail("server signed with a scheme we did not offer");
    std::string tbs(64, ' ');
    tbs += "TLS 1.3, server CertificateVerify";
    tbs.push_back('\0');
    tbs += hash(md, transcript);
    if (!verify_signature(leaf, cv.scheme, cv.signature, tbs)) fail("bad certificate verify signature");
    transcript += m.whole;
  }

  m = co_await next_handshake();
  if (m.type != hs_finished) fail("expected finished, got message " + std::to_string(m.type));
  std::string s_fin_key = expand_label(md, s_hs, "finished", "", hl);
  std::string expect = hmac(md, s_fin_key, hash(md, transcript));
  if (m.body.size() != expect.size() || CRYPTO_memcmp(m.body.data(), expect.data(), expect.size()) != 0)
    fail("bad server finished");
  transcript += m.whole;
  if (hs_pos_ != hs_.size()) fail("handshake messages after the server's finished in the same record");
  hs_.clear();
  hs_pos_ = 0;

  std::string derived2 = derive_secret(md, hs_secret, "derived", hash(md, ""));
  std::string master = extract(md, derived2, "");
  std::string th_sf = hash(md, transcript);
  std::string c_ap = derive_secret(md, master, "c ap traffic", th_sf);
  std::string s_ap = derive_secret(md, master, "s ap traffic", th_sf);

  // Our flight: change_cipher_spec (middlebox compatibility, unless already sent
  // before a retried hello), then under the handshake key: application settings when
  // negotiated, an empty certificate when asked, finished.
  std::string flight;
  if (!res.retried) flight = std::string("\x14\x03\x03\x00\x01\x01", 6);
  wr_.set(cipher_, c_hs, true);
  if (ee.alps) {
    // Our settings for the protocol: none.
    std::string m8 = std::string("\x08\x00\x00\x06\x00\x04", 6);
    m8.push_back(static_cast<char>(ee.alps_type >> 8));
    m8.push_back(static_cast<char>(ee.alps_type));
    m8 += std::string("\x00\x00", 2);
    transcript += m8;
    seal_into(flight, ct_handshake, m8);
  }
  if (cert_requested) {
    std::string m11(1, static_cast<char>(hs_certificate));
    size_t body = 1 + cert_context.size() + 3;
    m11.push_back(static_cast<char>(body >> 16));
    m11.push_back(static_cast<char>(body >> 8));
    m11.push_back(static_cast<char>(body));
    m11.push_back(static_cast<char>(cert_context.size()));
    m11 += cert_context;
    m11 += std::string(3, '\0');
    transcript += m11;
    seal_into(flight, ct_handshake, m11);
  }
  std::string c_fin_key = expand_label(md, c_hs, "finished", "", hl);
  std::string fin(1, static_cast<char>(hs_finished));
  fin += std::string("\x00\x00", 2);
  fin.push_back(static_cast<char>(hl));
  fin += hmac(md, c_fin_key, hash(md, transcript));
  transcript += fin;
  seal_into(flight, ct_handshake, fin);
  res_master_ = derive_secret(md, master, "res master", hash(md, transcript));
  wr_.set(cipher_, c_ap, true);
  rd_.set(cipher_, s_ap, false);
  for (auto* s : {&c_hs, &s_hs, &c_ap, &s_ap, &master, &hs_secret}) OPENSSL_cleanse(s->data(), s->size());
  co_await send_raw(std::move(flight));
  res.resumed = resumed;
}

void Tls13Stream::post_handshake(std::string_view data) {
  post_hs_.append(data);
  size_t pos = 0;
  for (;;) {
    Handshake m;
    Parse p = parse_handshake(std::string_view(post_hs_).substr(pos), m, 64 * 1024);
    if (p.status == Parse::bad) throw ProxyError("tls read: " + p.error);
    if (p.status == Parse::need_more) break;
    pos += p.consumed;
    if (m.type == hs_new_session_ticket) {
      NewSessionTicket t;
      p = parse_new_session_ticket(m.body, t);
      if (p.status != Parse::done) throw ProxyError("tls read: " + p.error);
      if (opt_.tickets && t.lifetime > 0) {
        const EVP_MD* md = md_of(cipher_);
        Tls13Tickets::Ticket k;
        k.identity = std::string(t.ticket);
        k.psk = expand_label(md, res_master_, "resumption", t.nonce, EVP_MD_get_size(md));
        k.cipher = cipher_;
        k.age_add = t.age_add;
        k.lifetime = std::min<uint32_t>(t.lifetime, 7 * 24 * 3600);
        k.received_ms = now_ms();
        k.alpn = alpn_;
        opt_.tickets->put(name_, std::move(k));
      }
    } else if (m.type == hs_key_update) {
      bool requested = false;
      p = parse_key_update(m.body, requested);
      if (p.status != Parse::done) throw ProxyError("tls read: " + p.error);
      // A key change ends the record: nothing may follow in it under the old key.
      if (pos != post_hs_.size()) throw ProxyError("tls read: data after a key update in the same record");
      rd_.update();
      if (requested) want_key_update_ = true;
    } else {
      throw ProxyError("tls read: unexpected handshake message " + std::to_string(m.type) + " after the handshake");
    }
  }
  post_hs_.erase(0, pos);
}

awaitable<size_t> Tls13Stream::read(asio::mutable_buffer buf) {
  if (handed_over_) throw ProxyError("tls read: the connection was handed over");
  uint8_t* dst = static_cast<uint8_t*>(buf.data());
  const size_t want = buf.size();
  size_t got = 0;
  for (;;) {
    if (plain_len_ > 0) {
      size_t n = std::min(plain_len_, want - got);
      std::memcpy(dst + got, plain_, n);
      plain_ += n;
      plain_len_ -= n;
      got += n;
      if (got == want) co_return got;
    }
    // Every whole record already here, as long as it fits: records that arrived
    // together leave in one write.
    bool no_room = false;  // the next record is larger than what the caller has left
    while (!peer_closed_ && got < want && whole_record() && !(one_record_ && got > 0)) {
      Record r;
      Parse p = parse_record(std::string_view(reinterpret_cast<char*>(in_.get()) + start_, end_ - start_), r);
      if (p.status == Parse::bad) throw ProxyError("tls read: " + p.error);
      uint8_t* h = in_.get() + start_;
      uint8_t* c = h + 5;
      size_t n = r.body.size();
      if (r.type == ct_ccs) throw ProxyError("tls read: change_cipher_spec after the handshake");
      if (r.type != ct_data) throw ProxyError("tls read: unprotected record after the handshake");
      if (n < 17) throw ProxyError("tls read: bad record mac");
      bool direct = n - 16 <= want - got;
      if (!direct && got > 0) {
        no_room = true;  // the caller takes what it has first
        break;
      }
      uint8_t type = 0;
      uint8_t* out = direct ? dst + got : c;
      auto m = rd_.open(h, c, n, out, type);
      if (!m) throw ProxyError("tls read: bad record mac");
      if (*m > kMaxPlain) throw ProxyError("tls read: record overflow");
      start_ += p.consumed;
      if (type == ct_data) {
        if (direct) {
          got += *m;
        } else {
          size_t k = std::min(*m, want - got);
          std::memcpy(dst + got, out, k);
          got += k;
          plain_ = out + k;
          plain_len_ = *m - k;
        }
      } else if (type == ct_handshake) {
        post_handshake(std::string_view(reinterpret_cast<char*>(out), *m));
      } else if (type == ct_alert) {
        handle_alert(std::string_view(reinterpret_cast<char*>(out), *m), false);
      } else {
        throw ProxyError("tls read: unexpected record type " + std::to_string(type));
      }
    }
    if (want_key_update_ && writes_stopped_) want_key_update_ = false;  // the other side reads raw bytes now
    if (want_key_update_ && !out_busy_) {
      want_key_update_ = false;
      std::string ku;
      key_update_into(ku);
      out_busy_ = true;
      try {
        co_await send_raw(std::move(ku));
      } catch (...) {
        out_busy_ = false;
        throw;
      }
      out_busy_ = false;
    }
    if (got > 0) {
      // Short of the caller's room while the last socket read filled its own: the rest
      // is most likely there already.
      if (!no_room && !one_record_ && got < want && plain_len_ == 0 && inner_full_ && read_more_now() && whole_record())
        continue;
      co_return got;
    }
    if (peer_closed_) co_return 0;
    if (want == 0) co_return 0;
    if (!co_await fill()) {
      if (end_ != start_) throw ProxyError("tls read: connection ended inside a record");
      co_return 0;
    }
  }
}

awaitable<void> Tls13Stream::write(asio::const_buffer buf) {
  if (buf.size() == 0) co_return;
  if (writes_stopped_) throw ProxyError("tls write: the connection was handed over");
  // Only one sender on the socket at a time, or records would interleave.
  while (out_busy_) {
    if (!wait_) wait_.emplace(co_await asio::this_coro::executor);
    wait_->expires_after(std::chrono::milliseconds(1));
    co_await wait_->async_wait(as_tuple_aw);
  }
  out_busy_ = true;
  const uint8_t* p = static_cast<const uint8_t*>(buf.data());
  size_t left = buf.size();
  try {
    while (left > 0) {
      size_t batch = std::min(left, kOutBatch);
      size_t records = (batch + max_send_ - 1) / max_send_;
      std::string ku;
      if (want_key_update_ || wr_.seq() >= kRekeyAfter) {
        want_key_update_ = false;
        key_update_into(ku);
      }
      size_t need = ku.size() + batch + records * (5 + 17);
      if (out_cap_ < need) {
        out_.reset(new uint8_t[need]);  // not cleared: only what is sealed gets sent
        out_cap_ = need;
      }
      std::memcpy(out_.get(), ku.data(), ku.size());
      uint8_t* o = out_.get() + ku.size();
      size_t done = 0;
      while (done < batch) {
        size_t n = std::min(max_send_, batch - done);
        o += wr_.seal(ct_data, p + done, n, o);
        done += n;
      }
      co_await inner_->write(asio::buffer(out_.get(), o - out_.get()));
      p += batch;
      left -= batch;
    }
  } catch (...) {
    out_busy_ = false;
    throw;
  }
  out_busy_ = false;
}

}  // namespace

awaitable<StreamPtr> tls13_connect(StreamPtr inner, std::shared_ptr<const Tls13Options> opt, const std::string& name,
                                   Tls13Result* result) {
  std::string shape = opt->shape.name;
  auto s = std::make_unique<Tls13Stream>(std::move(inner), std::move(opt), name);
  Tls13Result res;
  co_await s->handshake(res);
  log_debug("tls ", name, ": own TLS 1.3 (", shape, "), ", res.resumed ? "session resumed" : "full handshake",
            res.retried ? " after a retry request" : "");
  if (result) *result = res;
  co_return s;
}

}  // namespace zc
