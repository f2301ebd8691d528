// Fuzzes the WebSocket frame decoder and the Mux.Cool decoder with what a server sends.
// Whatever the input and however it is cut, a decoder must take all of it, never hand
// out more bytes than it got, and decode the same bytes whether they come whole or in
// two parts (until its first error or end).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "frames.hpp"

namespace {
// memcmp of no bytes may get null pointers (empty vectors).
bool same(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }
}  // namespace

template <typename Dec, typename Make>
void check(const uint8_t* data, size_t size, Make make) {
  if (size < 1) return;
  size_t cut = data[0] % (size);
  std::vector<uint8_t> whole(data + 1, data + size), parts = whole;
  Dec a = make(), b = make();
  size_t na = a.feed(whole.data(), whole.size());
  if (na > whole.size()) std::abort();
  size_t nb1 = b.feed(parts.data(), cut);
  size_t nb2 = b.feed(parts.data() + cut, parts.size() - cut);
  if (nb1 > cut || nb2 > parts.size() - cut) std::abort();
  if (a.error.empty() && b.error.empty()) {
    if (na != nb1 + nb2) std::abort();
    if (!same(whole.data(), parts.data(), nb1)) std::abort();
    if (!same(whole.data() + nb1, parts.data() + cut, nb2)) std::abort();
  }
}

// The Mux.Cool decoder reports pieces instead of moving them: the same whole or in two
// parts means the same data per session and the same ends in the same order.
struct Transcript : zc::MuxDecoder::Sink {
  std::map<uint16_t, std::vector<uint8_t>> bytes;
  std::vector<uint32_t> ends;
  size_t got = 0;
  void data(uint16_t id, const uint8_t* p, size_t n) override {
    bytes[id].insert(bytes[id].end(), p, p + n);
    got += n;
  }
  void end(uint16_t id, bool error) override { ends.push_back(id | (error ? 0x10000u : 0)); }
};

void check_mux(const uint8_t* data, size_t size) {
  if (size < 1) return;
  size_t cut = data[0] % size;
  const uint8_t* in = data + 1;
  size_t n = size - 1;
  zc::MuxDecoder a, b;
  Transcript ta, tb;
  a.feed(in, n, ta);
  b.feed(in, std::min(cut, n), tb);
  b.feed(in + std::min(cut, n), n - std::min(cut, n), tb);
  if (ta.got > n || tb.got > n) std::abort();
  if (a.error != b.error) std::abort();
  if (a.error.empty() && (ta.bytes != tb.bytes || ta.ends != tb.ends)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (data[0] & 1) check<zc::WsDecoder>(data + 1, size - 1, [] { return zc::WsDecoder(); });
  else check_mux(data + 1, size - 1);
  zc::WsHead h;
  const char* why = nullptr;
  int used = zc::ws_parse_head(data, size, h, &why);
  if (used > 14 || (used > 0 && static_cast<size_t>(used) > size)) std::abort();
  return 0;
}
