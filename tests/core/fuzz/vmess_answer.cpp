// Fuzzes what a vmess client reads from its server: the answer header and the chunks
// after it. The first byte picks how the rest is used: as raw bytes (they must be
// refused without reading past them), or as fields that are sealed here with the
// session's real keys, so the parser meets well-formed tags around hostile lengths,
// answer bytes and commands, and chunk lengths the masks turn into anything.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vmess.hpp"

namespace {

const zc::VmessSession& session(uint8_t which) {
  static zc::VmessSession s[4] = {
      zc::VmessSession::make({zc::VmessSecurity::aes128gcm, false, false}),
      zc::VmessSession::make({zc::VmessSecurity::aes128gcm, true, true}),
      zc::VmessSession::make({zc::VmessSecurity::chacha20poly1305, true, false}),
      zc::VmessSession::make({zc::VmessSecurity::none, false, false}),
  };
  return s[which % 4];
}

// The answer header sealed as a server would: length, then the header itself.
std::vector<uint8_t> sealed_answer(const zc::VmessSession& s, const uint8_t* h, size_t l, size_t claimed) {
  uint8_t k[32], iv[32];
  std::vector<uint8_t> out(18 + l + 16);
  uint8_t len[2] = {static_cast<uint8_t>(claimed >> 8), static_cast<uint8_t>(claimed)};
  zc::vmess_kdf(s.resp_key.data(), 16, {"AEAD Resp Header Len Key"}, k);
  zc::vmess_kdf(s.resp_iv.data(), 16, {"AEAD Resp Header Len IV"}, iv);
  zc::VmessAead(false, k, true).seal(iv, len, 2, out.data());
  zc::vmess_kdf(s.resp_key.data(), 16, {"AEAD Resp Header Key"}, k);
  zc::vmess_kdf(s.resp_iv.data(), 16, {"AEAD Resp Header IV"}, iv);
  zc::VmessAead(false, k, true).seal(iv, h, l, out.data() + 18);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const zc::VmessSession& s = session(data[0] >> 1);
  const uint8_t* in = data + 1;
  size_t n = size - 1;
  std::vector<uint8_t> wire;
  if (data[0] & 1) {
    // Fields: claimed length (2 bytes), header length (1), header bytes; the answer byte
    // is ours when the fuzzer's first header byte says so, then the chunk stream.
    if (n < 3) return 0;
    size_t claimed = size_t(in[0]) << 8 | in[1];
    size_t l = std::min<size_t>(in[2], n - 3);
    std::vector<uint8_t> h(in + 3, in + 3 + l);
    if (!h.empty() && (h[0] & 1)) h[0] = s.resp_v;
    wire = sealed_answer(s, h.data(), h.size(), claimed);
    wire.insert(wire.end(), in + 3 + l, in + n);
  } else {
    wire.assign(in, in + n);
  }
  zc::VmessAnswer a = zc::vmess_parse_answer(s, wire.data(), wire.size());
  if (a.consumed > wire.size()) std::abort();
  if (!a.consumed) return 0;
  // A header that was accepted, cut short, must ask for more (never be accepted twice).
  zc::VmessAnswer cut = zc::vmess_parse_answer(s, wire.data(), a.consumed - 1);
  if (cut.consumed) std::abort();
  zc::VmessChunks dec(s, false, false);
  size_t at = a.consumed;
  try {
    while (wire.size() - at >= dec.length_size()) {
      size_t c = dec.open_length(wire.data() + at);
      at += dec.length_size();
      if (c > 0xFFFF + 16 || dec.payload_size() > c) std::abort();
      if (wire.size() - at < c) break;
      std::vector<uint8_t> out(dec.payload_size());
      if (dec.open(wire.data() + at, out.data()) != out.size()) std::abort();
      at += c;
      if (out.empty()) break;
    }
  } catch (const zc::ProxyError&) {
  }
  return 0;
}
