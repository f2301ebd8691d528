// Fuzzes the anytls client's parsers of what a server sends: a run of frame headers
// (first byte even) or a padding scheme and the cutting of a write by it (first byte
// odd). A header is decided by its seven bytes alone and never lets through a command
// the server must not send or data on a command that carries none; a scheme that is
// accepted stays within its bounds, and cutting a write by it keeps the write's bytes
// first and in order, with padding only after them.
#include <cstdlib>
#include <string>
#include <string_view>

#include "anytls_frame.hpp"

using namespace zc::anytls;

namespace {

void frames(std::string_view in) {
  while (!in.empty()) {
    HeaderParse r = parse_server_header(in);
    if (r.status == HeaderParse::need_more) {
      if (in.size() >= kHeaderSize) std::abort();
      return;
    }
    if (r.status == HeaderParse::refused) {
      if (r.error.empty()) std::abort();
      return;
    }
    const FrameHeader& h = r.header;
    if (h.cmd > kServerSettings || h.cmd == kSyn || h.cmd == kSettings) std::abort();
    if (h.len > 0 && (h.cmd == kFin || h.cmd == kHeartRequest || h.cmd == kHeartResponse)) std::abort();
    if (parse_server_header(in.substr(0, kHeaderSize)).status != HeaderParse::done) std::abort();
    in.remove_prefix(std::min(in.size(), kHeaderSize + h.len));
  }
}

void scheme(std::string_view in) {
  // The scheme's text, then after a NUL the bytes of one write to cut.
  size_t nul = in.find('\0');
  std::string_view text = in.substr(0, nul), data = nul == std::string_view::npos ? "" : in.substr(nul + 1);
  std::string why;
  auto s = PaddingScheme::parse(text, why);
  if (!s) {
    if (why.empty()) std::abort();
    return;
  }
  if (s->stop == 0 || s->stop > PaddingScheme::kMaxStop || s->packets.size() != s->stop) std::abort();
  for (auto& p : s->packets) {
    if (p.size() > PaddingScheme::kMaxItems) std::abort();
    for (auto& it : p)
      if (!it.check && it.min > it.max) std::abort();
  }
  std::mt19937 rng(static_cast<unsigned>(data.size()));
  padding0_length(*s, rng);
  for (uint32_t pkt = 1; pkt < std::min<uint32_t>(s->stop, 4); ++pkt) {
    auto plan = packet_plan(*s, pkt, rng);
    auto pieces = pad_packet(data, plan);
    std::string all;
    for (auto& p : pieces) all += p;
    if (all.size() < data.size() || all.compare(0, data.size(), data) != 0) std::abort();
    if (plan.empty() && !data.empty() && (pieces.size() != 1 || pieces[0] != data)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) frames(in);
  else scheme(in);
  return 0;
}
