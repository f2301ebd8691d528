#include "hy2_proto.hpp"

#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>

namespace zc::hy2 {

void put_varint(std::string& out, uint64_t v) {
  if (v < 64) {
    out.push_back(static_cast<char>(v));
  } else if (v < 16384) {
    out.push_back(static_cast<char>(0x40 | (v >> 8)));
    out.push_back(static_cast<char>(v & 0xff));
  } else if (v < (1ull << 30)) {
    uint32_t x = static_cast<uint32_t>(v) | 0x80000000u;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  } else {
    uint64_t x = v | 0xc000000000000000ull;
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  }
}

std::optional<Varint> get_varint(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  size_t n = size_t(1) << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return Varint{v, n};
}

std::string tcp_request(const std::string& host_port, const std::string& padding) {
  std::string out;
  out.reserve(host_port.size() + padding.size() + 12);
  put_varint(out, kTcpRequestId);
  put_varint(out, host_port.size());
  out += host_port;
  put_varint(out, padding.size());
  out += padding;
  return out;
}

TcpResponse parse_tcp_response(std::span<const uint8_t> in) {
  TcpResponse r;
  auto invalid = [&](const char* why) {
    r.state = TcpResponse::State::invalid;
    r.error = why;
    return r;
  };
  if (in.empty()) return r;
  if (in[0] > 1) return invalid("unknown status in the server's stream response");
  size_t pos = 1;
  auto mlen = get_varint(in.subspan(pos));
  if (!mlen) return r;
  if (mlen->value > kMaxMessage) return invalid("the server's stream response message is too long");
  pos += mlen->size;
  if (in.size() - pos < mlen->value) return r;
  size_t msg_at = pos;
  pos += mlen->value;
  auto plen = get_varint(in.subspan(pos));
  if (!plen) return r;
  if (plen->value > kMaxPadding) return invalid("the server's stream response padding is too long");
  pos += plen->size;
  if (in.size() - pos < plen->value) return r;
  pos += plen->value;
  r.state = TcpResponse::State::done;
  r.ok = in[0] == 0;
  r.message.assign(reinterpret_cast<const char*>(in.data() + msg_at), mlen->value);
  r.consumed = pos;
  return r;
}

void Salamander::mask(const uint8_t salt[kSaltLen], uint8_t* p, size_t n) const {
  uint8_t hash[32];
  crypto_generichash_blake2b_state st;
  crypto_generichash_blake2b_init(&st, nullptr, 0, sizeof hash);
  crypto_generichash_blake2b_update(&st, reinterpret_cast<const uint8_t*>(key_.data()), key_.size());
  crypto_generichash_blake2b_update(&st, salt, kSaltLen);
  crypto_generichash_blake2b_final(&st, hash, sizeof hash);
  // Eight bytes at a time: the hash repeats every 32 bytes, so the mask does too.
  uint64_t k[4];
  std::memcpy(k, hash, 32);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    for (int j = 0; j < 4; ++j) w[j] ^= k[j];
    std::memcpy(p + i, w, 32);
  }
  for (; i < n; ++i) p[i] ^= hash[i % 32];
}

size_t Salamander::obfuscate(std::span<const uint8_t> packet, uint8_t* out, const uint8_t salt[kSaltLen]) const {
  std::memcpy(out, salt, kSaltLen);
  std::memcpy(out + kSaltLen, packet.data(), packet.size());
  mask(salt, out + kSaltLen, packet.size());
  return packet.size() + kSaltLen;
}

std::optional<std::span<uint8_t>> Salamander::deobfuscate(std::span<uint8_t> datagram) const {
  if (datagram.size() <= kSaltLen) return std::nullopt;
  auto p = datagram.subspan(kSaltLen);
  mask(datagram.data(), p.data(), p.size());
  return p;
}

std::string random_padding(size_t min_len, size_t max_len) {
  static const char abc[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t r[2];
  RAND_bytes(r, 2);
  size_t n = min_len + (max_len > min_len ? (size_t(r[0]) << 8 | r[1]) % (max_len - min_len + 1) : 0);
  std::string s(n, 'a');
  std::string rnd(n, '\0');
  RAND_bytes(reinterpret_cast<uint8_t*>(rnd.data()), static_cast<int>(n));
  for (size_t i = 0; i < n; ++i) s[i] = abc[static_cast<uint8_t>(rnd[i]) % 62];
  return s;
}

}  // namespace zc::hy2
