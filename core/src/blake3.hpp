// BLAKE3 (hash and key-derivation modes, any output length), written from the BLAKE3
// paper: Debian 12 ships no C library of it, and shadowsocks 2022 derives every session
// key with it. Inputs here are a few dozen bytes per connection, so this is the plain
// portable form, one compression at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zc {

class Blake3 {
 public:
  // Plain hash mode.
  Blake3();
  // Key-derivation mode: the context string is hashed once into the key of this hasher,
  // which then takes the key material.
  explicit Blake3(std::string_view derive_key_context);

  void update(const uint8_t* in, size_t n);
  // Any number of output bytes (the extendable output); the hasher may go on taking input.
  void finalize(uint8_t* out, size_t n) const;

 private:
  Blake3(const uint32_t key[8], uint32_t flags);
  void init(const uint32_t key[8], uint32_t flags);
  struct Chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[64];
    uint8_t block_len = 0;
    uint8_t blocks_done = 0;
    uint32_t flags = 0;
    size_t len() const { return size_t(blocks_done) * 64 + block_len; }
  };
  void chunk_reset(uint64_t counter);
  void chunk_update(const uint8_t* in, size_t n);
  void push_cv(const uint32_t cv[8], uint64_t total_chunks);

  uint32_t key_[8];
  uint32_t flags_ = 0;
  Chunk chunk_;
  uint32_t stack_[54][8];  // one chaining value per level of the tree (2^54 chunks)
  uint8_t stack_len_ = 0;
};

// derive_key(context, material) with `n` bytes of output.
void blake3_derive_key(std::string_view context, const uint8_t* material, size_t len, uint8_t* out, size_t n);

}  // namespace zc
