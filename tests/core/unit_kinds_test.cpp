// Unit tests of the vmess, shadowsocks 2022 and obfs pieces of the core.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "blake3.hpp"
#include "vmess.hpp"

using namespace zc;

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}

// Debian's b3sum (the BLAKE3 team's own implementation) on the same input.
std::string b3sum(const std::vector<std::string>& args, const std::vector<uint8_t>& input) {
  char in_path[] = "/tmp/zorv-b3-XXXXXX";
  int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string cmd = "b3sum --no-names --num-threads 1";
  for (auto& a : args) cmd += " '" + a + "'";
  cmd += std::string(" < ") + in_path;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  unlink(in_path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

// Input lengths around the block (64) and chunk (1024) edges and deep enough for several
// tree levels, contexts of several lengths (one past a block), short and multi-block outputs.
TEST(Blake3, DeriveKeyAndHashMatchB3sum) {
  const size_t lengths[] = {0,    1,    63,   64,   65,   127,  1023, 1024,   1025,
                            2048, 2049, 3072, 3073, 4096, 5121, 8193, 102400, 300007};
  const std::string contexts[] = {"shadowsocks 2022 session subkey", "shadowsocks 2022 identity subkey", "",
                                  std::string(65, 'c') + " context"};
  const size_t out_lens[] = {16, 32, 64, 65, 131};
  for (size_t len : lengths) {
    std::vector<uint8_t> in(len);
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i % 251);
    for (size_t i = 0; i < std::size(contexts); ++i) {
      size_t out_len = out_lens[(len + i) % std::size(out_lens)];
      std::vector<uint8_t> ours(out_len);
      blake3_derive_key(contexts[i], in.data(), in.size(), ours.data(), ours.size());
      EXPECT_EQ(hex(ours.data(), ours.size()),
                b3sum({"--derive-key", contexts[i], "--length", std::to_string(out_len)}, in))
          << "derive_key, input " << len << ", context " << i << ", output " << out_len;
    }
    // The plain mode (identity headers hash the next key with it), fed in uneven pieces.
    Blake3 h;
    for (size_t at = 0; at < len;) {
      size_t take = std::min(len - at, (at % 7) * 97 + 1);
      h.update(in.data() + at, take);
      at += take;
    }
    uint8_t d[48];
    h.finalize(d, sizeof d);
    EXPECT_EQ(hex(d, sizeof d), b3sum({"--length", "48"}, in)) << "hash, input " << len;
  }
}

// The masks and padding sizes come from SHAKE128's output read two bytes at a time; the
// words must be OpenSSL's SHAKE128 output, well past the first 168-byte block.
TEST(Vmess, ShakeWordsAreShake128) {
  uint8_t seed[16];
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> want(2000);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(c, EVP_shake128(), nullptr), 1);
  EVP_DigestUpdate(c, seed, sizeof seed);
  ASSERT_EQ(EVP_DigestFinalXOF(c, want.data(), want.size()), 1);
  EVP_MD_CTX_free(c);
  Shake128 s(seed, sizeof seed);
  for (size_t i = 0; i < want.size(); i += 2) ASSERT_EQ(s.next(), (want[i] << 8 | want[i + 1])) << "word " << i / 2;
}

// Chunks sealed by one side open on the other for every framing the options give (the
// authenticated length has no server on this machine to meet: v2ray 4.34 predates it),
// and a flipped bit in a length or a body is refused.
TEST(Vmess, ChunksRoundTripAndRefuseDamage) {
  const VmessSecurity secs[] = {VmessSecurity::aes128gcm, VmessSecurity::chacha20poly1305, VmessSecurity::none};
  for (auto sec : secs)
    for (int bits = 0; bits < 4; ++bits) {
      VmessOptions o{sec, (bits & 1) != 0, (bits & 2) != 0};
      VmessSession s = VmessSession::make(o);
      VmessChunks w(s, true, true), r(s, true, false);
      std::vector<uint8_t> wire;
      const size_t sizes[] = {1, 100, VmessChunks::kMaxPayload, 0};
      for (size_t n : sizes) {
        std::vector<uint8_t> p(n, static_cast<uint8_t>(n)), out(n + VmessChunks::kMaxOverhead);
        wire.insert(wire.end(), out.begin(), out.begin() + w.seal(p.data(), n, out.data()));
      }
      size_t at = 0;
      for (size_t n : sizes) {
        size_t len = r.open_length(wire.data() + at);
        at += r.length_size();
        ASSERT_EQ(r.payload_size(), n);
        std::vector<uint8_t> out(n);
        ASSERT_EQ(r.open(wire.data() + at, out.data()), n);
        EXPECT_EQ(out, std::vector<uint8_t>(n, static_cast<uint8_t>(n)));
        at += len;
      }
      EXPECT_EQ(at, wire.size());
      if (sec == VmessSecurity::none) continue;
      for (size_t flip : {size_t(1), r.length_size() + 1}) {  // the length's low byte, the body
        VmessChunks w2(s, false, true), r2(s, false, false);
        uint8_t p[64] = {}, out[64 + VmessChunks::kMaxOverhead];
        w2.seal(p, sizeof p, out);
        out[flip] ^= 1;
        EXPECT_THROW(
            {
              r2.open_length(out);
              r2.open(out + r2.length_size(), out);
            },
            ProxyError)
            << "flipped byte " << flip;
      }
    }
}
