// Fuzzes the hysteria2 client's reading of a server's TCPResponse (the stream header a
// server sends before the target's bytes) and the varints under it. The parser must
// never read past its input, must take no more than it was given, must decide by the
// response's own bytes (the same verdict on exactly those bytes, "need more" on every
// shorter cut) and must refuse lengths beyond its limits rather than wait for them.
#include <cstdlib>
#include <span>

#include "hy2_proto.hpp"

using zc::hy2::TcpResponse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto v = zc::hy2::get_varint(in)) {
    if (v->size > size || v->value >= (1ull << 62)) std::abort();
    std::string again;
    zc::hy2::put_varint(again, v->value);
    if (again.size() > v->size) std::abort();  // ours is the shortest form
  }
  auto r = zc::hy2::parse_tcp_response(in);
  if (r.state == TcpResponse::State::done) {
    if (r.consumed == 0 || r.consumed > size) std::abort();
    if (r.message.size() > zc::hy2::kMaxMessage) std::abort();
    auto exact = zc::hy2::parse_tcp_response(in.first(r.consumed));
    if (exact.state != TcpResponse::State::done || exact.consumed != r.consumed || exact.message != r.message ||
        exact.ok != r.ok)
      std::abort();
    for (size_t cut = 0; cut < r.consumed; cut += 1 + cut / 8)
      if (zc::hy2::parse_tcp_response(in.first(cut)).state != TcpResponse::State::incomplete) std::abort();
  } else if (r.state == TcpResponse::State::incomplete) {
    // Waiting for more is only allowed while the lengths read so far are in bounds: the
    // longest response the limits allow is this long.
    if (size > 1 + 8 + zc::hy2::kMaxMessage + 8 + zc::hy2::kMaxPadding) std::abort();
  } else if (r.error.empty()) {
    std::abort();
  }
  return 0;
}
