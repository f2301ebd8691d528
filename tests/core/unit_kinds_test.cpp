// Unit tests of the vmess, shadowsocks 2022 and obfs pieces of the core.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "blake3.hpp"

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
  const size_t lengths[] = {0, 1, 63, 64, 65, 127, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 5121, 8193, 102400, 300007};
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
