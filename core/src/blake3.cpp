#include "blake3.hpp"

#include <algorithm>
#include <cstring>

namespace zc {
namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr uint32_t kChunkStart = 1 << 0, kChunkEnd = 1 << 1, kParent = 1 << 2, kRoot = 1 << 3,
                   kDeriveKeyContext = 1 << 5, kDeriveKeyMaterial = 1 << 6;

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function: all sixteen words of the state after the seven rounds.
void compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t block_len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    block_len,
                    flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    if (r < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void words_from_bytes(const uint8_t* in, size_t n, uint32_t* out) {
  for (size_t i = 0; i < n / 4; ++i)
    out[i] = uint32_t(in[4 * i]) | uint32_t(in[4 * i + 1]) << 8 | uint32_t(in[4 * i + 2]) << 16 |
             uint32_t(in[4 * i + 3]) << 24;
}

// A node not yet compressed: what the root's extendable output or a parent needs.
struct Node {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;
  void chaining_value(uint32_t out[8]) const {
    uint32_t w[16];
    compress(cv, block, counter, block_len, flags, w);
    std::memcpy(out, w, 8 * sizeof(uint32_t));
  }
};

Node parent_node(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Node n;
  std::memcpy(n.cv, key, sizeof n.cv);
  std::memcpy(n.block, left, 8 * sizeof(uint32_t));
  std::memcpy(n.block + 8, right, 8 * sizeof(uint32_t));
  n.counter = 0;
  n.block_len = kBlockLen;
  n.flags = kParent | flags;
  return n;
}

}  // namespace

Blake3::Blake3() { init(kIv, 0); }

Blake3::Blake3(const uint32_t key[8], uint32_t flags) { init(key, flags); }

Blake3::Blake3(std::string_view context) {
  Blake3 ctx(kIv, kDeriveKeyContext);
  ctx.update(reinterpret_cast<const uint8_t*>(context.data()), context.size());
  uint8_t k[32];
  ctx.finalize(k, sizeof k);
  uint32_t kw[8];
  words_from_bytes(k, sizeof k, kw);
  init(kw, kDeriveKeyMaterial);
}

void Blake3::init(const uint32_t key[8], uint32_t flags) {
  std::memcpy(key_, key, sizeof key_);
  flags_ = flags;
  stack_len_ = 0;
  chunk_reset(0);
}

void Blake3::chunk_reset(uint64_t counter) {
  std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
  chunk_.flags = flags_;
}

void Blake3::chunk_update(const uint8_t* in, size_t n) {
  while (n > 0) {
    // A full block is compressed only once more input arrives: the chunk's last block
    // must carry the chunk-end flag.
    if (chunk_.block_len == kBlockLen) {
      uint32_t w[16], out[16];
      words_from_bytes(chunk_.block, kBlockLen, w);
      compress(chunk_.cv, w, chunk_.counter, kBlockLen, chunk_.flags | (chunk_.blocks_done == 0 ? kChunkStart : 0),
               out);
      std::memcpy(chunk_.cv, out, sizeof chunk_.cv);
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
    }
    size_t take = std::min(n, kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block + chunk_.block_len, in, take);
    chunk_.block_len += static_cast<uint8_t>(take);
    in += take;
    n -= take;
  }
}

// Merges the subtrees a new chunk completes: a chunk count with k trailing zero bits
// closes k parents.
void Blake3::push_cv(const uint32_t cv[8], uint64_t total_chunks) {
  uint32_t cur[8];
  std::memcpy(cur, cv, sizeof cur);
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    parent_node(stack_[stack_len_], cur, key_, flags_).chaining_value(cur);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_++], cur, sizeof cur);
}

void Blake3::update(const uint8_t* in, size_t n) {
  while (n > 0) {
    if (chunk_.len() == kChunkLen) {
      Node node;
      std::memcpy(node.cv, chunk_.cv, sizeof node.cv);
      std::memset(node.block, 0, sizeof node.block);
      words_from_bytes(chunk_.block, kBlockLen, node.block);
      node.counter = chunk_.counter;
      node.block_len = chunk_.block_len;
      node.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
      uint32_t cv[8];
      node.chaining_value(cv);
      uint64_t total = chunk_.counter + 1;
      push_cv(cv, total);
      chunk_reset(total);
    }
    size_t take = std::min(n, kChunkLen - chunk_.len());
    chunk_update(in, take);
    in += take;
    n -= take;
  }
}

void Blake3::finalize(uint8_t* out, size_t n) const {
  Node node;
  std::memcpy(node.cv, chunk_.cv, sizeof node.cv);
  uint8_t last[kBlockLen] = {};
  std::memcpy(last, chunk_.block, chunk_.block_len);
  words_from_bytes(last, kBlockLen, node.block);
  node.counter = chunk_.counter;
  node.block_len = chunk_.block_len;
  node.flags = chunk_.flags | kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0);
  for (size_t i = stack_len_; i > 0; --i) {
    uint32_t right[8];
    node.chaining_value(right);
    node = parent_node(stack_[i - 1], right, key_, flags_);
  }
  // The root's output: one compression per 64 bytes, the block counter numbering them.
  for (uint64_t block = 0; n > 0; ++block) {
    uint32_t w[16];
    compress(node.cv, node.block, block, node.block_len, node.flags | kRoot, w);
    for (size_t i = 0; i < 16 && n > 0; ++i)
      for (int b = 0; b < 4 && n > 0; ++b, --n) *out++ = static_cast<uint8_t>(w[i] >> (8 * b));
  }
}

void blake3_derive_key(std::string_view context, const uint8_t* material, size_t len, uint8_t* out, size_t n) {
  Blake3 h(context);
  h.update(material, len);
  h.finalize(out, n);
}

}  // namespace zc
