// vless's "xtls-rprx-vision" flow, the pure parts: the padding of the first packets and
// the watch for inner TLS that decides when padding ends and whether the connection then
// goes direct.
//
// A padded block is [16-byte user id, first block of a direction only] command(1)
// content length(2) padding length(2) content padding, lengths big-endian. Commands:
// continue (more blocks follow), end (padding is over, plain bytes follow inside the
// outer TLS), direct (padding is over and the sender writes the rest outside the outer
// TLS, straight on the connection). Padding hides the lengths of the inner TLS handshake;
// going direct saves encrypting TLS records a second time once the inner TLS is 1.3 and
// its handshake is behind.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zc::vision {

constexpr uint8_t kContinue = 0, kEnd = 1, kDirect = 2;
constexpr size_t kUuidSize = 16;
constexpr size_t kBlockHead = 5;
// The content of one block at most: a block with its header fits the 8 KiB buffers the
// servers read with.
constexpr size_t kMaxContent = 8192 - kUuidSize - kBlockHead;
// How many packets (reads or writes, both directions together) are watched for TLS.
constexpr int kPacketsToWatch = 8;

// The random numbers of the padding lengths: splitmix64, seeded per connection with 64
// random bits. The lengths reach an observer only through the outer records' sizes, and
// no one outside knows the seed; a Mersenne Twister cost each connection seeding 2.5 KB of
// state and a first twist of it for the few numbers a connection draws.
class PadRng {
 public:
  using result_type = uint64_t;
  explicit PadRng(uint64_t seed = 0) : s_(seed) {}
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type(0); }
  result_type operator()() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t s_;
};

// Appends one padded block of `content` (at most kMaxContent bytes) to `out`, the user id
// first when `uuid` is given. A long padding brings short content to 900..1399 bytes (the
// inner TLS handshake's sizes are what padding hides); otherwise 0..255 random bytes.
void pad_block(std::string& out, std::string_view content, uint8_t command, const uint8_t* uuid, bool long_padding,
               PadRng& rng);

// Takes the padded blocks of one direction apart, as bytes arrive.
class Unpadder {
 public:
  enum State { want_uuid, head, content, padding, ended, direct, failed };
  explicit Unpadder(const std::array<uint8_t, 16>& uuid) : uuid_(uuid) {}
  // Consumes bytes of `in` that belong to blocks, appending the content to `out`; stops
  // after the block that ends padding (state ended or direct: what follows in `in` is not
  // padded). Returns how many bytes it took. On a fault the state is `failed`, error()
  // says why, and nothing more is taken.
  size_t feed(std::string_view in, std::string& out);
  State state() const { return state_; }
  const std::string& error() const { return error_; }
  // Inside a block: the stream may not end here (between blocks it may).
  bool mid_block() const {
    if (state_ == want_uuid) return got_ > 0;
    if (state_ == head) return got_ > 0 || blocks_ == 0;  // the user id came, its block not yet
    return state_ == content || state_ == padding;
  }
  uint64_t blocks() const { return blocks_; }

 private:
  std::array<uint8_t, 16> uuid_;
  State state_ = want_uuid;
  std::string error_;
  uint8_t buf_[kUuidSize]{};
  size_t got_ = 0;  // bytes of the user id or the block head gathered so far
  uint8_t command_ = 0;
  size_t content_left_ = 0, padding_left_ = 0;
  uint64_t blocks_ = 0;
};

// What the first packets of both directions say about the traffic inside.
struct TlsWatch {
  int packets_left = kPacketsToWatch;
  bool is_tls = false;          // a TLS hello went by
  bool tls12_or_above = false;  // a server hello went by
  bool tls13 = false;           // it chose TLS 1.3
  bool direct_ok = false;       // TLS 1.3 with a cipher that may be passed on directly
  uint16_t cipher = 0;
  int64_t server_hello_left = 0;  // bytes of the server hello's record still to look at
  // Looks at one packet (a whole read or write) of either direction.
  void look(std::string_view packet);
};

}  // namespace zc::vision
