// The framings under the transports' streams, as pure code: WebSocket frames (RFC 6455,
// client side) and the "gun" stream's length-prefixed protobuf Hunk messages (gRPC).
// Decoders work in place on what was just read, so bulk payload is never copied twice
// and a frame's length, however large, never sizes a buffer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace zc {

struct WsHead {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {};
  uint64_t length = 0;
};

// Parses one frame head from `p`: the bytes it took (2 to 14), 0 when more are needed,
// -1 when the head is malformed (`why` says how). RSV bits, reserved opcodes, control
// frames that are fragmented or longer than 125 bytes and a 64-bit length with its top
// bit set are malformed.
int ws_parse_head(const uint8_t* p, size_t n, WsHead& h, const char** why);

// Appends a frame head; with `mask` the frame is a client's (masked with those four bytes).
void ws_put_head(std::string& out, uint8_t opcode, uint64_t length, const uint8_t* mask);
// XORs `n` bytes with the mask, starting at mask position `phase` (0..3).
void ws_mask(uint8_t* p, size_t n, const uint8_t mask[4], size_t phase = 0);

// A server's frames as they arrive. feed() consumes every byte it is given and moves the
// payload of data frames (binary, text, continuation) to the front of the same buffer,
// returning how many there are. A ping's payload is left in `pong` for the caller to
// answer, a close frame sets `closed` (later bytes are ignored), a fault sets `error`.
class WsDecoder {
 public:
  size_t feed(uint8_t* p, size_t n);
  std::string error;
  bool closed = false;
  bool pong_due = false;
  std::string pong;

 private:
  uint8_t head_[14] = {};
  size_t head_got_ = 0;
  WsHead cur_;
  uint64_t left_ = 0;
  bool in_payload_ = false;
  bool in_message_ = false;  // a fragmented data message waits for its continuation
  std::string control_;      // a control frame's payload (at most 125 bytes)
};

// Appends the head of one gun message carrying `length` data bytes: the gRPC prefix
// (uncompressed flag, big-endian length) and the Hunk's field 1 tag and length.
void gun_put_head(std::string& out, uint64_t length);

// Gun messages as they arrive, decoded in place like WsDecoder: the Hunk data moves to
// the front. A compressed message, a field other than Hunk.data or a Hunk whose inner
// length disagrees with the message length sets `error`.
class GunDecoder {
 public:
  size_t feed(uint8_t* p, size_t n);
  // Inside a message: the stream must not end here.
  bool mid_message() const { return state_ != State::prefix || got_ > 0; }
  std::string error;

 private:
  enum class State { prefix, tag, varint, data } state_ = State::prefix;
  uint8_t prefix_[5] = {};
  size_t got_ = 0;
  uint64_t message_left_ = 0;  // bytes of the current message after its prefix
  uint64_t varint_ = 0;
  unsigned shift_ = 0;
  uint64_t data_left_ = 0;
};

// Mux.Cool frames as a server sends them (the framing v2ray-plugin's server speaks inside
// its websocket), sorted by sub-connection: feed() consumes every byte it is given and
// reports, in the order they came, each piece of a sub-connection's data (Keep frames)
// and each End (`error` when the server says the sub-connection failed). The data of New
// frames (a server must not open sub-connections) and of KeepAlive frames is skipped. A
// malformed frame sets `error`; later bytes are ignored. Pieces point into the bytes fed.
class MuxDecoder {
 public:
  struct Sink {
    virtual void data(uint16_t session, const uint8_t* p, size_t n) = 0;
    virtual void end(uint16_t session, bool error) = 0;

   protected:
    ~Sink() = default;
  };
  void feed(const uint8_t* p, size_t n, Sink& on);
  std::string error;

 private:
  enum class State { meta_len, meta, data_len, data } state_ = State::meta_len;
  uint8_t meta_[512] = {};
  size_t need_ = 2, got_ = 0;
  uint8_t len_[2] = {};
  bool deliver_ = false;
  uint16_t session_ = 0;  // of the frame being read
  size_t data_left_ = 0;
};

// Appends one Mux.Cool frame head for `length` data bytes of `session`: a Keep frame, or
// with `target` (the SOCKS-style address put_socks_addr writes, port first) a New frame.
void mux_put_head(std::string& out, uint16_t session, const std::string* target, size_t length);
// Appends the End frame of `session`; with `error` it tells the server the sub-connection
// failed (so it drops what it still has for it).
void mux_put_end(std::string& out, uint16_t session, bool error);

}  // namespace zc
