// VMess (AEAD header form) as pure pieces: the key derivation, the request header, the
// server's answer header, and the chunk framing of both directions (masked or
// authenticated lengths, global padding). out_vmess.cpp puts them on a Stream.
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util.hpp"

namespace zc {

// The security byte of the request header, and "zero" (sent as none, without chunks).
enum class VmessSecurity : uint8_t { aes128gcm = 3, chacha20poly1305 = 4, none = 5, zero = 6 };

// KDF(key, path...): HMAC-SHA256 keyed "VMess AEAD KDF", each path element an HMAC over
// the one before it; 32 bytes.
void vmess_kdf(const uint8_t* key, size_t key_len, std::initializer_list<std::string_view> path, uint8_t out[32]);

// SHAKE128's output as a stream of 16-bit words (the length masks and padding sizes).
class Shake128 {
 public:
  explicit Shake128(const uint8_t* seed, size_t n);
  uint16_t next();

 private:
  void permute();
  uint64_t a_[25] = {};
  uint8_t out_[168];
  size_t pos_ = 168;
};

// AES-128-GCM or ChaCha20-Poly1305 with nonces the caller gives.
class VmessAead {
 public:
  static constexpr size_t kTag = 16;
  VmessAead(bool chacha, const uint8_t* key, bool encrypt);
  ~VmessAead();
  VmessAead(const VmessAead&) = delete;
  VmessAead& operator=(const VmessAead&) = delete;
  void seal(const uint8_t nonce[12], const uint8_t* in, size_t n, uint8_t* out, const uint8_t* aad = nullptr,
            size_t aad_len = 0);
  bool open(const uint8_t nonce[12], const uint8_t* in, size_t n, uint8_t* out, const uint8_t* aad = nullptr,
            size_t aad_len = 0);

 private:
  EVP_CIPHER_CTX* ctx_;
};

struct VmessOptions {
  VmessSecurity security = VmessSecurity::aes128gcm;
  bool global_padding = false;
  bool authenticated_length = false;
};

// The keys of one connection, chosen by the client; the response's follow from them.
struct VmessSession {
  std::array<uint8_t, 16> req_key{}, req_iv{}, resp_key{}, resp_iv{};
  uint8_t resp_v = 0;  // the byte the server's answer header must repeat
  VmessOptions opt;
  uint8_t option_bits() const;
  bool chunked() const { return opt.security != VmessSecurity::zero; }
  bool aead() const {
    return opt.security == VmessSecurity::aes128gcm || opt.security == VmessSecurity::chacha20poly1305;
  }
  // Fresh random keys.
  static VmessSession make(const VmessOptions& o);
};

// cmd key = MD5(uuid + the protocol's constant).
std::array<uint8_t, 16> vmess_cmd_key(const std::array<uint8_t, 16>& uuid);

// The whole request header: auth id, sealed length, connection nonce, sealed command
// (version, keys, options, security, TCP, port, address, padding, checksum).
std::string vmess_request_header(const std::array<uint8_t, 16>& cmd_key, const VmessSession& s, const Target& t,
                                 int64_t now);

// The server's answer header at the start of `in`. consumed 0: more bytes needed.
struct VmessAnswer {
  size_t consumed = 0;
  std::string error;
};
VmessAnswer vmess_parse_answer(const VmessSession& s, const uint8_t* in, size_t n);

// One direction of the chunk framing.
class VmessChunks {
 public:
  // The largest payload one chunk carries here.
  static constexpr size_t kMaxPayload = 16 * 1024;
  // Bytes a chunk adds around its payload at most: length (sealed), tag, padding.
  static constexpr size_t kMaxOverhead = 2 + 16 + 16 + 63;
  VmessChunks(const VmessSession& s, bool request, bool encrypt);

  // Writer: a chunk of n payload bytes (0 = the end) into out; returns its size.
  size_t seal(const uint8_t* p, size_t n, uint8_t* out);

  // Reader: the length field's size on the wire.
  size_t length_size() const { return len_aead_ ? 2 + VmessAead::kTag : 2; }
  // Decodes the length field at `in` (length_size() bytes): the chunk's size on the wire
  // after the field; throws ProxyError when it makes no sense.
  size_t open_length(const uint8_t* in);
  // Opens the chunk whose length was decoded (in holds that many bytes) into out; returns
  // the payload size (0: the peer finished). out may be in.
  size_t open(uint8_t* in, uint8_t* out);
  // The payload size of the chunk whose length was decoded.
  size_t payload_size() const { return chunk_ - padding_ - tag_; }

 private:
  void nonce(uint16_t count, uint8_t out[12]) const;
  std::unique_ptr<VmessAead> body_, len_aead_;
  std::unique_ptr<Shake128> shake_;
  std::array<uint8_t, 16> iv_{};
  uint16_t count_ = 0, len_count_ = 0;
  size_t tag_ = 0;
  bool padding_on_ = false;
  size_t chunk_ = 0, padding_ = 0;  // the chunk being read
};

}  // namespace zc
