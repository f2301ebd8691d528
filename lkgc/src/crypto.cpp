#include "lkgc/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace lkgc {

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

CtxPtr new_ctx() {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  return ctx;
}

}  // namespace

std::string CryptoError::to_string() const {
  switch (kind) {
    case Kind::TooShort:
      return "blob too short";
    case Kind::BadMagic:
      return "bad magic";
    case Kind::UnsupportedVersion:
      return "unsupported blob format version " + std::to_string(static_cast<unsigned>(version));
    case Kind::DecryptFailed:
      return "decrypt failed (wrong key or tampered)";
  }
  return "decrypt failed (wrong key or tampered)";
}

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw std::runtime_error("operating-system random source unavailable");
  }
}

Bytes seal(const Key& key, std::span<const std::uint8_t> plaintext) {
  Bytes blob(kBlobOverhead + plaintext.size());
  std::memcpy(blob.data(), kBlobMagic.data(), kBlobMagic.size());
  blob[4] = kBlobVersion;
  std::uint8_t* nonce = blob.data() + 5;
  random_bytes({nonce, kNonceLen});

  CtxPtr ctx = new_ctx();
  int len = 0;
  std::uint8_t* out = blob.data() + kBlobHeaderLen;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1;
  // OpenSSL rejects a null input pointer even for an empty plaintext.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* in = plaintext.empty() ? &kEmpty : plaintext.data();
  ok = ok && EVP_EncryptUpdate(ctx.get(), out, &len, in, static_cast<int>(plaintext.size())) == 1;
  int fin = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                 blob.data() + kBlobHeaderLen + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("AES-256-GCM encryption failed");
  return blob;
}

Bytes seal(const Key& key, std::string_view plaintext) {
  return seal(key,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

Result<Bytes, CryptoError> open(const Key& key, std::span<const std::uint8_t> blob) {
  if (blob.size() < kBlobOverhead) return err(CryptoError{CryptoError::Kind::TooShort});
  if (std::memcmp(blob.data(), kBlobMagic.data(), kBlobMagic.size()) != 0) {
    return err(CryptoError{CryptoError::Kind::BadMagic});
  }
  if (blob[4] != kBlobVersion) return err(CryptoError{CryptoError::Kind::UnsupportedVersion, blob[4]});

  const std::uint8_t* nonce = blob.data() + 5;
  const std::size_t n = blob.size() - kBlobOverhead;
  const std::uint8_t* ct = blob.data() + kBlobHeaderLen;
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, ct + n, kTagLen);

  Bytes plain(n);
  CtxPtr ctx = new_ctx();
  int len = 0;
  std::uint8_t scratch = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1;
  std::uint8_t* out = n == 0 ? &scratch : plain.data();
  ok = ok && EVP_DecryptUpdate(ctx.get(), out, &len, n == 0 ? &scratch : ct, static_cast<int>(n)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) == 1;
  int fin = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1;
  if (!ok) return err(CryptoError{CryptoError::Kind::DecryptFailed});
  return plain;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return to_hex(d);
}

}  // namespace lkgc
