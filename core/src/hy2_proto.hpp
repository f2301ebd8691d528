// The byte-level parts of the Hysteria 2 protocol, kept pure (no I/O) so that unit
// tests and the fuzzer reach them directly: QUIC variable-length integers, the
// TCPRequest a client writes on each stream, the TCPResponse it reads back, and the
// "Salamander" packet obfuscation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zc::hy2 {

// The frame type that opens a proxied TCP stream (where an HTTP/3 frame type would be).
constexpr uint64_t kTcpRequestId = 0x401;
// A server's message and padding are short texts; a longer length is a hostile or
// broken peer and ends the stream instead of being waited for.
constexpr uint64_t kMaxMessage = 2048;
constexpr uint64_t kMaxPadding = 8192;

// RFC 9000 variable-length integer: appends the shortest encoding (v < 2^62).
void put_varint(std::string& out, uint64_t v);
// Reads one from the front of `in`: the value and the bytes it took, or nullopt when
// `in` ends before the integer does.
struct Varint {
  uint64_t value;
  size_t size;
};
std::optional<Varint> get_varint(std::span<const uint8_t> in);

// TCPRequest: varint 0x401, varint address length, "host:port", varint padding length,
// padding. `padding` is the padding's content (random; the caller picks it).
std::string tcp_request(const std::string& host_port, const std::string& padding);

// TCPResponse: uint8 status (0 OK, 1 error), varint message length, message, varint
// padding length, padding.
struct TcpResponse {
  enum class State { incomplete, done, invalid };
  State state = State::incomplete;
  bool ok = false;
  std::string message;  // the server's text (an error's reason)
  size_t consumed = 0;  // bytes of `in` that the response took, when done
  std::string error;    // why it is invalid
};
TcpResponse parse_tcp_response(std::span<const uint8_t> in);

// "Salamander": every UDP payload travels as [8-byte salt][packet XOR BLAKE2b-256(key || salt)].
class Salamander {
 public:
  explicit Salamander(std::string key) : key_(std::move(key)) {}
  static constexpr size_t kSaltLen = 8;
  // Writes salt + masked `packet` into `out` (room for packet.size() + 8); returns its size.
  size_t obfuscate(std::span<const uint8_t> packet, uint8_t* out, const uint8_t salt[kSaltLen]) const;
  // Unmasks `datagram` in place; returns the packet (after the salt), or nullopt when the
  // datagram is too short to be one.
  std::optional<std::span<uint8_t>> deobfuscate(std::span<uint8_t> datagram) const;

 private:
  void mask(const uint8_t salt[kSaltLen], uint8_t* p, size_t n) const;
  std::string key_;
};

// Random padding of printable letters and digits (it also travels in an HTTP header).
std::string random_padding(size_t min_len, size_t max_len);

}  // namespace zc::hy2
