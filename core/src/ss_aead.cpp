#include "ss_aead.hpp"

#include <openssl/md5.h>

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

// HMAC-SHA1 over the concatenation of `parts`, with a SHA-1 fetched once: OpenSSL 3's
// HKDF and HMAC objects look their digest up in the providers (under locks that four
// threads contend for) on every connection.
void hmac_sha1(const uint8_t* key, size_t key_len, std::initializer_list<std::pair<const uint8_t*, size_t>> parts,
               uint8_t out[20]) {
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  thread_local EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  constexpr size_t kBlock = 64;
  uint8_t k[kBlock] = {};
  if (key_len > kBlock) {
    unsigned n = 0;
    EVP_DigestInit_ex(ctx, sha1, nullptr);
    EVP_DigestUpdate(ctx, key, key_len);
    EVP_DigestFinal_ex(ctx, k, &n);
  } else {
    std::memcpy(k, key, key_len);
  }
  uint8_t pad[kBlock], inner[20];
  unsigned n = 0;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  EVP_DigestInit_ex(ctx, sha1, nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  for (auto& [p, l] : parts) EVP_DigestUpdate(ctx, p, l);
  EVP_DigestFinal_ex(ctx, inner, &n);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  EVP_DigestInit_ex(ctx, sha1, nullptr);
  EVP_DigestUpdate(ctx, pad, kBlock);
  EVP_DigestUpdate(ctx, inner, sizeof inner);
  EVP_DigestFinal_ex(ctx, out, &n);
}

}  // namespace

// RFC 5869: extract a pseudo-random key with the salt, expand it with the info string.
std::vector<uint8_t> ss_subkey(const std::vector<uint8_t>& key, const uint8_t* salt, size_t salt_len) {
  static const uint8_t info[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  uint8_t prk[20];
  hmac_sha1(salt, salt_len, {{key.data(), key.size()}}, prk);
  std::vector<uint8_t> out;
  uint8_t t[20];
  size_t t_len = 0;
  for (uint8_t i = 1; out.size() < key.size(); ++i) {
    hmac_sha1(prk, sizeof prk, {{t, t_len}, {info, sizeof info}, {&i, 1}}, t);
    t_len = sizeof t;
    out.insert(out.end(), t, t + std::min(sizeof t, key.size() - out.size()));
  }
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
