// The anytls session layer as pure functions: frame headers, the padding scheme a server
// hands out and how one session write is cut and padded by it, the client's settings
// text. No I/O: the outbound reads and writes, these decide.
#pragma once
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zc::anytls {

enum Cmd : uint8_t {
  kWaste = 0,
  kSyn = 1,
  kPsh = 2,
  kFin = 3,
  kSettings = 4,
  kAlert = 5,
  kUpdatePaddingScheme = 6,
  kSynAck = 7,
  kHeartRequest = 8,
  kHeartResponse = 9,
  kServerSettings = 10,
};

// command (1) + stream id (4, big-endian) + data length (2, big-endian).
constexpr size_t kHeaderSize = 7;
constexpr size_t kMaxFrameData = 65535;

struct FrameHeader {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  uint16_t len = 0;
};

// A frame header from the server. `done` takes kHeaderSize bytes of the input;
// `refused` names what is wrong: a command the server must not send (SYN, settings),
// one the protocol does not have, or data on a command that carries none.
struct HeaderParse {
  enum Status { done, need_more, refused };
  Status status = need_more;
  FrameHeader header;
  std::string error;
};
HeaderParse parse_server_header(std::string_view in);

void put_frame(std::string& out, uint8_t cmd, uint32_t sid, std::string_view data = {});
// PSH frames carrying `data`, cut at the largest size a frame holds.
void put_psh(std::string& out, uint32_t sid, std::string_view data);

// One packet of a padding scheme: sizes drawn from ranges, and check marks ("c": stop
// here when the write has nothing left).
struct PaddingItem {
  bool check = false;
  uint16_t min = 0, max = 0;
};

struct PaddingScheme {
  std::string text;                               // as the server sent it, for its md5
  std::string md5_hex;                            // lower-case hex, as the settings frame reports it
  uint32_t stop = 0;                              // packets 0 .. stop-1 are padded
  std::vector<std::vector<PaddingItem>> packets;  // index = packet number (< stop)

  // nullopt with `why` set when the text makes no sense: no or a bad "stop", a line
  // without "=", a range that is not "min-max" with min <= max <= 65535, a packet of
  // more than kMaxItems entries, packet 0 (the authentication's padding) other than
  // one range.
  static std::optional<PaddingScheme> parse(std::string_view text, std::string& why);
  // The scheme every client starts with.
  static const PaddingScheme& initial();
  static constexpr uint32_t kMaxStop = 1024;
  static constexpr size_t kMaxItems = 32;
};

// The sizes packet `pkt` is cut into: a size drawn from each range, -1 for a check mark;
// empty when the scheme leaves the packet alone.
std::vector<int> packet_plan(const PaddingScheme& s, uint32_t pkt, std::mt19937& rng);

// The length of padding0 (sent with the authentication) the scheme asks for.
uint16_t padding0_length(const PaddingScheme& s, std::mt19937& rng);

// Cuts one session write into the TLS writes `plan` asks for: a piece of each size while
// the data lasts; the piece where the data runs out is filled up to its size with a
// waste frame, and the sizes after it are waste frames of their own unless a check mark
// comes first; whatever the plan leaves goes in one last piece.
std::vector<std::string> pad_packet(std::string_view data, const std::vector<int>& plan);

// What the client reports in its settings frame.
std::string client_settings(std::string_view client_name, const PaddingScheme& s);

std::string md5_hex(std::string_view data);

}  // namespace zc::anytls
