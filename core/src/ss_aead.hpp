// Shadowsocks AEAD framing: key derivation, per-session subkeys and the chunk cipher.
#pragma once
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zc {

struct SsMethod {
  std::string name;
  const EVP_CIPHER* (*cipher)();
  size_t key_len;
  size_t salt_len;
  static const SsMethod* find(const std::string& name);
};

// EVP_BytesToKey with MD5, as every shadowsocks implementation derives the master key.
std::vector<uint8_t> ss_password_key(const std::string& password, size_t key_len);
// HKDF-SHA1(key, salt, "ss-subkey"), as long as the key, into `out` (key.size() bytes, at
// most kMaxSubkey), so that a session's set-up keeps no copy of it on the heap.
constexpr size_t kMaxSubkey = 32;
void ss_subkey(const std::vector<uint8_t>& key, const uint8_t* salt, size_t salt_len, uint8_t* out);

// Fresh random bytes for a session's salt.
void ss_salt(uint8_t* out, size_t n);

// One direction of a session: a context keyed once, a little-endian nonce counter.
class SsAead {
 public:
  static constexpr size_t kTag = 16;
  static constexpr size_t kMaxPayload = 0x3FFF;
  SsAead(const SsMethod& m, const std::vector<uint8_t>& subkey, bool encrypt) : SsAead(m, subkey.data(), encrypt) {}
  // `subkey` holds the method's key length of bytes.
  SsAead(const SsMethod& m, const uint8_t* subkey, bool encrypt);
  ~SsAead();
  SsAead(const SsAead&) = delete;
  SsAead& operator=(const SsAead&) = delete;
  // out must hold n + kTag bytes; in and out may be the same buffer.
  void seal(const uint8_t* in, size_t n, uint8_t* out);
  // in holds n + kTag bytes; false when the tag does not match.
  bool open(const uint8_t* in, size_t n, uint8_t* out);

 private:
  void bump();
  const EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
  uint8_t nonce_[12] = {};
};

}  // namespace zc
