#pragma once
// Sealed blob: "ZLKG", version 1, 12-byte nonce, AES-256-GCM ciphertext + 16-byte
// tag, no associated data. Used for the stored configuration slots and the
// secret store, all under the one local key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lkgc/result.h"

namespace lkgc {

using Bytes = std::vector<std::uint8_t>;
inline constexpr std::size_t kKeyLen = 32;
using Key = std::array<std::uint8_t, kKeyLen>;

inline constexpr std::array<std::uint8_t, 4> kBlobMagic = {'Z', 'L', 'K', 'G'};
inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kBlobHeaderLen = 4 + 1 + kNonceLen;        // 17
inline constexpr std::size_t kBlobOverhead = kBlobHeaderLen + kTagLen;  // 33

struct CryptoError {
  enum class Kind { TooShort, BadMagic, UnsupportedVersion, DecryptFailed };
  Kind kind;
  std::uint8_t version = 0;  // only for UnsupportedVersion

  // "blob too short", "bad magic", "unsupported blob format version {}",
  // "decrypt failed (wrong key or tampered)".
  std::string to_string() const;
  bool operator==(const CryptoError&) const = default;
};

// Seals `plaintext` under `key` with a fresh random nonce. Never fails (a
// broken system random source aborts with std::runtime_error).
Bytes seal(const Key& key, std::span<const std::uint8_t> plaintext);
Bytes seal(const Key& key, std::string_view plaintext);

// Opens a blob; checks length, magic, version and tag in that order.
Result<Bytes, CryptoError> open(const Key& key, std::span<const std::uint8_t> blob);

// Operating-system random bytes (throws std::runtime_error if unavailable).
void random_bytes(std::span<std::uint8_t> out);

// SHA-256 helpers; hex output is lower case.
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view data);

}  // namespace lkgc
