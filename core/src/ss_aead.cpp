#include "ss_aead.hpp"

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace zc {

const SsMethod* SsMethod::find(const std::string& name) {
  static const SsMethod methods[] = {
      {"aes-128-gcm", EVP_aes_128_gcm, 16, 16},
      {"aes-192-gcm", EVP_aes_192_gcm, 24, 24},
      {"aes-256-gcm", EVP_aes_256_gcm, 32, 32},
      {"chacha20-ietf-poly1305", EVP_chacha20_poly1305, 32, 32},
  };
  for (auto& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}

std::vector<uint8_t> ss_password_key(const std::string& password, size_t key_len) {
  std::vector<uint8_t> key;
  std::vector<uint8_t> prev;
  while (key.size() < key_len) {
    std::vector<uint8_t> in(prev);
    in.insert(in.end(), password.begin(), password.end());
    uint8_t d[16];
    unsigned int dl = 0;
    EVP_Digest(in.data(), in.size(), d, &dl, EVP_md5(), nullptr);
    prev.assign(d, d + 16);
    key.insert(key.end(), d, d + 16);
  }
  key.resize(key_len);
  return key;
}

namespace {

// HMAC-SHA1 with its key's two padded blocks hashed once, for the several messages HKDF
// signs with one key. SHA-1 through the EVP interface costs OpenSSL 3's dispatch on every
// initialisation, update and finish: thirty thousand instructions for the two subkeys of a
// connection, against a few thousand for the twelve compressions themselves. It keeps no
// secret of its own: everything it derives lives in the caller's scratch (below), which is
// wiped once at the end instead of piece by piece.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct HmacSha1 {
  SHA_CTX inner, outer;
};

// All the intermediate secrets of one subkey derivation, in one place to wipe.
struct HkdfScratch {
  uint8_t pad[64];
  HmacSha1 extract, expand;
  SHA_CTX c;
  uint8_t in[20], prk[20], t[20];
};

void hmac_key(HmacSha1& h, uint8_t (&pad)[64], const uint8_t* key, size_t key_len) {
  constexpr size_t kBlock = sizeof pad;
  // The key is at most a block here (a salt of up to 32 bytes, a 20-byte PRK).
  std::memset(pad, 0, kBlock);
  if (key_len > kBlock) {
    SHA1(key, key_len, pad);
  } else {
    std::memcpy(pad, key, key_len);
  }
  for (size_t i = 0; i < kBlock; ++i) pad[i] ^= 0x36;
  SHA1_Init(&h.inner);
  SHA1_Update(&h.inner, pad, kBlock);
  for (size_t i = 0; i < kBlock; ++i) pad[i] ^= 0x36 ^ 0x5c;
  SHA1_Init(&h.outer);
  SHA1_Update(&h.outer, pad, kBlock);
}

void hmac_sign(const HmacSha1& h, SHA_CTX& c, uint8_t (&in)[20],
               std::initializer_list<std::pair<const uint8_t*, size_t>> parts, uint8_t out[20]) {
  c = h.inner;
  for (auto& [p, l] : parts) SHA1_Update(&c, p, l);
  SHA1_Final(in, &c);
  c = h.outer;
  SHA1_Update(&c, in, sizeof in);
  SHA1_Final(out, &c);
}
#pragma GCC diagnostic pop

}  // namespace

// RFC 5869: extract a pseudo-random key with the salt, expand it with the info string.
void ss_subkey(const std::vector<uint8_t>& key, const uint8_t* salt, size_t salt_len, uint8_t* out) {
  static const uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  HkdfScratch s;
  hmac_key(s.extract, s.pad, salt, salt_len);
  hmac_sign(s.extract, s.c, s.in, {{key.data(), key.size()}}, s.prk);
  hmac_key(s.expand, s.pad, s.prk, sizeof s.prk);
  size_t t_len = 0, done = 0;
  for (uint8_t i = 1; done < key.size(); ++i) {
    hmac_sign(s.expand, s.c, s.in, {{s.t, t_len}, {info, sizeof info}, {&i, 1}}, s.t);
    t_len = sizeof s.t;
    size_t c = std::min(sizeof s.t, key.size() - done);
    std::memcpy(out + done, s.t, c);
    done += c;
  }
  OPENSSL_cleanse(&s, sizeof s);
}

namespace {

// The legacy EVP_aes_*() handles make OpenSSL 3 look the algorithm up in its providers at
// every initialisation; each method's cipher is fetched once instead.
const EVP_CIPHER* fetched(const SsMethod& m) {
  static std::mutex mu;
  static std::map<const SsMethod*, EVP_CIPHER*> cache;
  std::lock_guard lk(mu);
  EVP_CIPHER*& c = cache[&m];
  if (!c) c = EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(m.cipher()), nullptr);
  return c ? c : m.cipher();
}

}  // namespace

void ss_salt(uint8_t* out, size_t n) {
  // Random bytes taken from the generator a page at a time: RAND_bytes costs ten thousand
  // instructions and a getpid(2) per call, whatever the size.
  struct Pool {
    uint8_t buf[4096];
    size_t pos = sizeof buf;
    ~Pool() { OPENSSL_cleanse(buf, sizeof buf); }
  };
  thread_local Pool pool;
  while (n > 0) {
    if (pool.pos == sizeof pool.buf) {
      if (RAND_bytes(pool.buf, sizeof pool.buf) != 1) throw std::runtime_error("random generator failed");
      pool.pos = 0;
    }
    size_t c = std::min(n, sizeof pool.buf - pool.pos);
    std::memcpy(out, pool.buf + pool.pos, c);
    OPENSSL_cleanse(pool.buf + pool.pos, c);  // handed out once
    pool.pos += c;
    out += c;
    n -= c;
  }
}

namespace {

// Cipher contexts of finished sessions, kept per thread and re-keyed for the next ones:
// a context of its own for each direction of every connection costs OpenSSL 3 an
// allocation of the context and of the provider's state, their set-up and, when freed,
// the wiping of both, several thousand instructions per connection beside the key
// schedule that the new key needs anyway. A kept context still holds the last session's
// key until it is re-keyed; those keys derive from the line's key, which the process
// holds for its whole life anyway.
class CtxPool {
 public:
  ~CtxPool() {
    for (auto& [cipher, ctx] : free_) EVP_CIPHER_CTX_free(ctx);
  }
  // A context set up for `cipher` (direction and key still to be given), or nullptr.
  EVP_CIPHER_CTX* take(const EVP_CIPHER* cipher) {
    for (size_t i = free_.size(); i-- > 0;)
      if (free_[i].first == cipher) {
        EVP_CIPHER_CTX* c = free_[i].second;
        free_[i] = free_.back();
        free_.pop_back();
        return c;
      }
    return nullptr;
  }
  void give(const EVP_CIPHER* cipher, EVP_CIPHER_CTX* ctx) {
    if (free_.size() < kKeep) {
      free_.emplace_back(cipher, ctx);
      return;
    }
    EVP_CIPHER_CTX_free(ctx);
  }

 private:
  // Enough for the connections one after the other of a browser or a download manager;
  // a crowd's contexts beyond it go as they come (about a kilobyte each).
  static constexpr size_t kKeep = 64;
  std::vector<std::pair<const EVP_CIPHER*, EVP_CIPHER_CTX*>> free_;
};

CtxPool& ctx_pool() {
  thread_local CtxPool pool;
  return pool;
}

}  // namespace

SsAead::SsAead(const SsMethod& m, const uint8_t* subkey, bool encrypt) : cipher_(fetched(m)) {
  ctx_ = ctx_pool().take(cipher_);
  // The nonce length is the 12 bytes of both ciphers' default: a fresh context needs no
  // setting of it, and a kept one keeps it.
  if (!ctx_) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ && (EVP_CipherInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
                 EVP_CIPHER_CTX_get_iv_length(ctx_) != sizeof nonce_)) {
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  if (!ctx_ || EVP_CipherInit_ex(ctx_, nullptr, nullptr, subkey, nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::runtime_error("cipher init failed");
  }
}

SsAead::~SsAead() { ctx_pool().give(cipher_, ctx_); }

void SsAead::bump() {
  for (auto& b : nonce_)
    if (++b != 0) break;
}

void SsAead::seal(const uint8_t* in, size_t n, uint8_t* out) {
  int l = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_, -1);
  EVP_EncryptUpdate(ctx_, out, &l, in, static_cast<int>(n));
  int f = 0;
  EVP_EncryptFinal_ex(ctx_, out + l, &f);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out + n);
  bump();
}

bool SsAead::open(const uint8_t* in, size_t n, uint8_t* out) {
  int l = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_, -1);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<uint8_t*>(in + n));
  EVP_DecryptUpdate(ctx_, out, &l, in, static_cast<int>(n));
  int f = 0;
  bool ok = EVP_DecryptFinal_ex(ctx_, out + l, &f) == 1;
  bump();
  return ok;
}

}  // namespace zc
