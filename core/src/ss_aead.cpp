#include "ss_aead.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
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

std::vector<uint8_t> ss_subkey(const std::vector<uint8_t>& key, const uint8_t* salt, size_t salt_len) {
  std::vector<uint8_t> out(key.size());
  // Fetched once: OpenSSL 3 otherwise searches its providers (under locks) on every
  // connection.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA1";
  char info[] = "ss-subkey";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt), salt_len),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9),
      OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) throw std::runtime_error("hkdf failed");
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
