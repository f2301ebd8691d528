// Fuzzes the vless vision client's parser of the server's padded blocks and its watch for
// inner TLS. The input is cut into slices by its first byte; the parser must come to the
// same content, state and consumed count whether it is fed whole or slice by slice, never
// hand out more content than it consumed, stop at the block that ends padding and say why
// when it fails. The watch looks at every slice without reading out of bounds. Blocks built
// by pad_block from the input's bytes come back as they went in.
#include <cstdlib>
#include <string>
#include <string_view>

#include "vision.hpp"

using namespace zc::vision;

namespace {

const std::array<uint8_t, 16> kUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Half the inputs start with the right user id, so the parser gets past it.
  if (data[0] & 0x80) in.insert(0, reinterpret_cast<const char*>(kUuid.data()), kUuid.size());

  Unpadder whole(kUuid);
  std::string out_whole;
  size_t used_whole = whole.feed(in, out_whole);
  if (used_whole > in.size() || out_whole.size() > used_whole) std::abort();
  if (whole.state() == Unpadder::failed && whole.error().empty()) std::abort();
  if (whole.state() != Unpadder::failed && whole.state() != Unpadder::ended && whole.state() != Unpadder::direct &&
      used_whole != in.size())
    std::abort();

  Unpadder sliced(kUuid);
  std::string out_sliced;
  size_t used = 0;
  TlsWatch watch;
  for (size_t at = 0; at < in.size(); at += step) {
    std::string_view slice = std::string_view(in).substr(at, step);
    watch.look(slice);
    size_t n = sliced.feed(slice, out_sliced);
    used += n;
    if (n < slice.size()) break;
  }
  if (sliced.state() != whole.state() || out_sliced != out_whole || used != used_whole) std::abort();
  if (watch.direct_ok && !watch.tls13) std::abort();

  // Round trip: the input's bytes as content of blocks, the last one ending padding.
  PadRng rng(size);
  std::string blocks, content(in.substr(0, 3 * kMaxContent));
  size_t n_blocks = 0;
  for (size_t at = 0; at < content.size() || n_blocks == 0; at += kMaxContent, ++n_blocks) {
    std::string_view c = std::string_view(content).substr(std::min(at, content.size()), kMaxContent);
    bool last = at + kMaxContent >= content.size();
    pad_block(blocks, c, last ? (data[0] & 1 ? kDirect : kEnd) : kContinue, n_blocks == 0 ? kUuid.data() : nullptr,
              data[0] & 2, rng);
  }
  Unpadder back(kUuid);
  std::string got;
  blocks += "after";
  size_t took = back.feed(blocks, got);
  if (got != content || took != blocks.size() - 5 || back.state() != (data[0] & 1 ? Unpadder::direct : Unpadder::ended))
    std::abort();
  return 0;
}
