// Fuzzes the gun (gRPC Hunk) message decoder with what a server sends: it must take all
// of the input, never hand out more bytes than it got, decode the same bytes whole or in
// two parts, and decode what gun_put_head framed back to the very payload.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frames.hpp"

namespace {
// memcmp of no bytes may get null pointers (empty vectors).
bool same(const void* a, const void* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cut = data[0] % size;
  std::vector<uint8_t> whole(data + 1, data + size), parts = whole;
  zc::GunDecoder a, b;
  size_t na = a.feed(whole.data(), whole.size());
  size_t nb1 = b.feed(parts.data(), cut);
  size_t nb2 = b.feed(parts.data() + cut, parts.size() - cut);
  if (na > whole.size() || nb1 > cut || nb2 > parts.size() - cut) std::abort();
  if (a.error.empty() && b.error.empty() &&
      (na != nb1 + nb2 || !same(whole.data(), parts.data(), nb1) || !same(whole.data() + nb1, parts.data() + cut, nb2)))
    std::abort();
  // Round trip: the input as the payload of two messages.
  std::string framed;
  zc::gun_put_head(framed, cut);
  framed.append(reinterpret_cast<const char*>(data + 1), cut);
  zc::gun_put_head(framed, size - 1 - cut);
  framed.append(reinterpret_cast<const char*>(data + 1 + cut), size - 1 - cut);
  zc::GunDecoder c;
  size_t nc = c.feed(reinterpret_cast<uint8_t*>(framed.data()), framed.size());
  if (!c.error.empty() || c.mid_message() || nc != size - 1 || !same(framed.data(), data + 1, nc)) std::abort();
  return 0;
}
