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
// connection, against a few thousand for the twelve compressions themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class HmacSha1 {
 public:
  HmacSha1(const uint8_t* key, size_t key_len) {
    constexpr size_t kBlock = 64;
    uint8_t k[kBlock] = {};
    if (key_len > kBlock) {
      SHA1(key, key_len, k);
    } else {
      std::memcpy(k, key, key_len);
    }
    uint8_t pad[kBlock];
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    SHA1_Init(&inner_);
    SHA1_Update(&inner_, pad, kBlock);
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    SHA1_Init(&outer_);
    SHA1_Update(&outer_, pad, kBlock);
    OPENSSL_cleanse(k, sizeof k);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~HmacSha1() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  void sign(std::initializer_list<std::pair<const uint8_t*, size_t>> parts, uint8_t out[20]) const {
    SHA_CTX c = inner_;
    for (auto& [p, l] : parts) SHA1_Update(&c, p, l);
    uint8_t in[20];
    SHA1_Final(in, &c);
    c = outer_;
    SHA1_Update(&c, in, sizeof in);
    SHA1_Final(out, &c);
    OPENSSL_cleanse(&c, sizeof c);
  }

 private:
  SHA_CTX inner_, outer_;
};
#pragma GCC diagnostic pop

}  // namespace

// RFC 5869: extract a pseudo-random key with the salt, expand it with the info string.
std::vector<uint8_t> ss_subkey(const std::vector<uint8_t>& key, const uint8_t* salt, size_t salt_len) {
  static const uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  uint8_t prk[20];
  HmacSha1(salt, salt_len).sign({{key.data(), key.size()}}, prk);
  HmacSha1 expand(prk, sizeof prk);
  OPENSSL_cleanse(prk, sizeof prk);
  std::vector<uint8_t> out;
  uint8_t t[20];
  size_t t_len = 0;
  for (uint8_t i = 1; out.size() < key.size(); ++i) {
    expand.sign({{t, t_len}, {info, sizeof info}, {&i, 1}}, t);
    t_len = sizeof t;
    out.insert(out.end(), t, t + std::min(sizeof t, key.size() - out.size()));
  }
  OPENSSL_cleanse(t, sizeof t);
  return out;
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

SsAead::SsAead(const SsMethod& m, const std::vector<uint8_t>& subkey, bool encrypt) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_ || EVP_CipherInit_ex(ctx_, fetched(m), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, subkey.data(), nullptr, -1) != 1)
    throw std::runtime_error("cipher init failed");
}

SsAead::~SsAead() { EVP_CIPHER_CTX_free(ctx_); }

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
