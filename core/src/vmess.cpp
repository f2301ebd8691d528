#include "vmess.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "ss_aead.hpp"
#include "util.hpp"

namespace zc {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The hash at `level` of the KDF's tower: SHA-256 at the bottom, each level an HMAC
// keyed with its path element over the level below (block 64 bytes, output 32).
void tower(size_t level, const std::string_view* keys, const uint8_t* msg, size_t n, uint8_t out[32]) {
  if (level == 0) {
    SHA256(msg, n, out);
    return;
  }
  std::string_view k = keys[level - 1];
  uint8_t kb[64] = {};
  if (k.size() > 64) {
    tower(level - 1, keys, reinterpret_cast<const uint8_t*>(k.data()), k.size(), kb);
  } else {
    std::memcpy(kb, k.data(), k.size());
  }
  std::vector<uint8_t> buf(64 + std::max<size_t>(n, 32));
  for (size_t i = 0; i < 64; ++i) buf[i] = kb[i] ^ 0x36;
  std::memcpy(buf.data() + 64, msg, n);
  uint8_t inner[32];
  tower(level - 1, keys, buf.data(), 64 + n, inner);
  for (size_t i = 0; i < 64; ++i) buf[i] = kb[i] ^ 0x5c;
  std::memcpy(buf.data() + 64, inner, 32);
  tower(level - 1, keys, buf.data(), 64 + 32, out);
}

void kdf16(const uint8_t* key, size_t len, std::initializer_list<std::string_view> path, uint8_t out[16]) {
  uint8_t full[32];
  vmess_kdf(key, len, path, full);
  std::memcpy(out, full, 16);
}

void kdf12(const uint8_t* key, size_t len, std::initializer_list<std::string_view> path, uint8_t out[12]) {
  uint8_t full[32];
  vmess_kdf(key, len, path, full);
  std::memcpy(out, full, 12);
}

// The target as vmess writes it: port first, then 1 IPv4, 2 domain, 3 IPv6.
void put_addr(std::string& out, const Target& t) {
  out.push_back(static_cast<char>(t.port >> 8));
  out.push_back(static_cast<char>(t.port & 0xFF));
  if (t.ip && t.ip->is_v4()) {
    out.push_back(1);
    auto b = t.ip->to_v4().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (t.ip) {
    out.push_back(3);
    auto b = t.ip->to_v6().to_bytes();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    out.push_back(2);
    out.push_back(static_cast<char>(t.host.size()));
    out += t.host;
  }
}

std::string_view sv(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

uint32_t crc32(const uint8_t* p, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

void md5(const uint8_t* p, size_t n, uint8_t out[16]) {
  unsigned l = 0;
  EVP_Digest(p, n, out, &l, EVP_md5(), nullptr);
}

// ChaCha20-Poly1305 takes 32 bytes: MD5 of the 16-byte key, then MD5 of that.
std::array<uint8_t, 32> chacha_key(const uint8_t* k16) {
  std::array<uint8_t, 32> k;
  md5(k16, 16, k.data());
  md5(k.data(), 16, k.data() + 16);
  return k;
}

const EVP_CIPHER* fetched(bool chacha) {
  static EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* cc = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return chacha ? (cc ? cc : EVP_chacha20_poly1305()) : (aes ? aes : EVP_aes_128_gcm());
}

}  // namespace

void vmess_kdf(const uint8_t* key, size_t key_len, std::initializer_list<std::string_view> path, uint8_t out[32]) {
  std::string_view keys[8];
  keys[0] = "VMess AEAD KDF";
  size_t n = 1;
  for (auto p : path) keys[n++] = p;
  tower(n, keys, key, key_len, out);
}

// ---- SHAKE128 (Keccak-f[1600], rate 168) ------------------------------------------

Shake128::Shake128(const uint8_t* seed, size_t n) {
  uint8_t block[168] = {};
  std::memcpy(block, seed, n);
  block[n] ^= 0x1F;
  block[167] ^= 0x80;
  for (size_t i = 0; i < 21; ++i) {
    uint64_t lane = 0;
    for (int b = 7; b >= 0; --b) lane = lane << 8 | block[8 * i + b];
    a_[i] ^= lane;
  }
}

void Shake128::permute() {
  static const uint64_t rc[24] = {0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
                                  0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
                                  0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
                                  0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
                                  0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
                                  0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};
  static const int rotc[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                               27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
  static const int piln[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};
  auto rotl = [](uint64_t x, int s) { return (x << s) | (x >> (64 - s)); };
  for (int r = 0; r < 24; ++r) {
    uint64_t bc[5];
    for (int i = 0; i < 5; ++i) bc[i] = a_[i] ^ a_[i + 5] ^ a_[i + 10] ^ a_[i + 15] ^ a_[i + 20];
    for (int i = 0; i < 5; ++i) {
      uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) a_[j + i] ^= t;
    }
    uint64_t t = a_[1];
    for (int i = 0; i < 24; ++i) {
      int j = piln[i];
      uint64_t tmp = a_[j];
      a_[j] = rotl(t, rotc[i]);
      t = tmp;
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = a_[j + i];
      for (int i = 0; i < 5; ++i) a_[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    a_[0] ^= rc[r];
  }
}

uint16_t Shake128::next() {
  uint8_t b[2];
  for (auto& x : b) {
    if (pos_ == sizeof out_) {
      permute();
      for (size_t i = 0; i < 21; ++i)
        for (int k = 0; k < 8; ++k) out_[8 * i + k] = static_cast<uint8_t>(a_[i] >> (8 * k));
      pos_ = 0;
    }
    x = out_[pos_++];
  }
  return get16(b);
}

// ---- the AEADs ----------------------------------------------------------------------

VmessAead::VmessAead(bool chacha, const uint8_t* key, bool encrypt) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_ || EVP_CipherInit_ex(ctx_, fetched(chacha), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key, nullptr, -1) != 1)
    throw std::runtime_error("cipher init failed");
}

VmessAead::~VmessAead() { EVP_CIPHER_CTX_free(ctx_); }

void VmessAead::seal(const uint8_t nonce[12], const uint8_t* in, size_t n, uint8_t* out, const uint8_t* aad,
                     size_t aad_len) {
  int l = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1);
  if (aad_len) EVP_EncryptUpdate(ctx_, nullptr, &l, aad, static_cast<int>(aad_len));
  EVP_EncryptUpdate(ctx_, out, &l, in, static_cast<int>(n));
  int f = 0;
  EVP_EncryptFinal_ex(ctx_, out + l, &f);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out + n);
}

bool VmessAead::open(const uint8_t nonce[12], const uint8_t* in, size_t n, uint8_t* out, const uint8_t* aad,
                     size_t aad_len) {
  int l = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, -1);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<uint8_t*>(in + n));
  if (aad_len) EVP_DecryptUpdate(ctx_, nullptr, &l, aad, static_cast<int>(aad_len));
  EVP_DecryptUpdate(ctx_, out, &l, in, static_cast<int>(n));
  int f = 0;
  return EVP_DecryptFinal_ex(ctx_, out + l, &f) == 1;
}

// ---- the session and its headers ----------------------------------------------------

uint8_t VmessSession::option_bits() const {
  if (!chunked()) return 0;
  uint8_t o = 0x01 | 0x04;  // chunk stream, chunk masking
  // Padding goes with the AEAD chunks only: plain chunks ("none") never carry it.
  if (opt.global_padding && aead()) o |= 0x08;
  if (opt.authenticated_length && aead()) o |= 0x10;
  return o;
}

VmessSession VmessSession::make(const VmessOptions& o) {
  VmessSession s;
  s.opt = o;
  uint8_t r[33];
  ss_salt(r, sizeof r);
  std::memcpy(s.req_key.data(), r, 16);
  std::memcpy(s.req_iv.data(), r + 16, 16);
  s.resp_v = r[32];
  OPENSSL_cleanse(r, sizeof r);
  uint8_t d[32];
  SHA256(s.req_key.data(), 16, d);
  std::memcpy(s.resp_key.data(), d, 16);
  SHA256(s.req_iv.data(), 16, d);
  std::memcpy(s.resp_iv.data(), d, 16);
  return s;
}

std::array<uint8_t, 16> vmess_cmd_key(const std::array<uint8_t, 16>& uuid) {
  static const char salt[] = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  uint8_t in[16 + sizeof salt - 1];
  std::memcpy(in, uuid.data(), 16);
  std::memcpy(in + 16, salt, sizeof salt - 1);
  std::array<uint8_t, 16> k;
  md5(in, sizeof in, k.data());
  return k;
}

std::string vmess_request_header(const std::array<uint8_t, 16>& cmd_key, const VmessSession& s, const Target& t,
                                 int64_t now) {
  // The command: version, body keys, answer byte, options, padding and security, TCP.
  std::string cmd;
  cmd.push_back(1);
  cmd.append(reinterpret_cast<const char*>(s.req_iv.data()), 16);
  cmd.append(reinterpret_cast<const char*>(s.req_key.data()), 16);
  cmd.push_back(static_cast<char>(s.resp_v));
  cmd.push_back(static_cast<char>(s.option_bits()));
  uint8_t rnd[4 + 8 + 16];
  ss_salt(rnd, sizeof rnd);
  const uint8_t pad = rnd[0] & 0x0F;
  uint8_t sec = static_cast<uint8_t>(s.opt.security == VmessSecurity::zero ? VmessSecurity::none : s.opt.security);
  cmd.push_back(static_cast<char>(pad << 4 | sec));
  cmd.push_back(0);
  cmd.push_back(1);
  put_addr(cmd, t);
  cmd.append(reinterpret_cast<const char*>(rnd + 12), pad);
  uint32_t f = fnv1a(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size());
  for (int i = 3; i >= 0; --i) cmd.push_back(static_cast<char>(f >> (8 * i)));

  // The auth id: time, random, CRC32, one AES block under a key from the user's.
  uint8_t id[16];
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(static_cast<uint64_t>(now) >> (56 - 8 * i));
  std::memcpy(id + 8, rnd + 1, 4);
  uint32_t c = crc32(id, 12);
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<uint8_t>(c >> (24 - 8 * i));
  uint8_t idk[16];
  kdf16(cmd_key.data(), 16, {"AES Auth ID Encryption"}, idk);
  uint8_t auth_id[16];
  {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int l = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, idk, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, auth_id, &l, id, 16) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("auth id cipher failed");
  }
  const uint8_t* nonce = rnd + 4;  // the connection nonce, 8 bytes
  const std::string_view aid = sv(auth_id, 16), cn = sv(nonce, 8);

  std::string out(16 + 18 + 8 + cmd.size() + 16, '\0');
  uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(o, auth_id, 16);
  uint8_t k[16], iv[12], len[2];
  put16(len, static_cast<uint16_t>(cmd.size()));
  kdf16(cmd_key.data(), 16, {"VMess Header AEAD Key_Length", aid, cn}, k);
  kdf12(cmd_key.data(), 16, {"VMess Header AEAD Nonce_Length", aid, cn}, iv);
  VmessAead(false, k, true).seal(iv, len, 2, o + 16, auth_id, 16);
  std::memcpy(o + 34, nonce, 8);
  kdf16(cmd_key.data(), 16, {"VMess Header AEAD Key", aid, cn}, k);
  kdf12(cmd_key.data(), 16, {"VMess Header AEAD Nonce", aid, cn}, iv);
  VmessAead(false, k, true).seal(iv, reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size(), o + 42, auth_id, 16);
  OPENSSL_cleanse(cmd.data(), cmd.size());
  return out;
}

VmessAnswer vmess_parse_answer(const VmessSession& s, const uint8_t* in, size_t n) {
  VmessAnswer a;
  if (n < 2 + VmessAead::kTag) return a;
  uint8_t k[16], iv[12], len[2];
  kdf16(s.resp_key.data(), 16, {"AEAD Resp Header Len Key"}, k);
  kdf12(s.resp_iv.data(), 16, {"AEAD Resp Header Len IV"}, iv);
  if (!VmessAead(false, k, false).open(iv, in, 2, len)) {
    a.error = "vmess: bad answer length tag (wrong uuid?)";
    return a;
  }
  size_t l = get16(len);
  // Answer byte, options, command, command length, the command (255 bytes at most).
  if (l < 4 || l > 4 + 255) {
    a.error = cat("vmess: answer header of ", l, " bytes");
    return a;
  }
  if (n < 2 + VmessAead::kTag + l + VmessAead::kTag) return a;
  uint8_t h[4 + 255];
  kdf16(s.resp_key.data(), 16, {"AEAD Resp Header Key"}, k);
  kdf12(s.resp_iv.data(), 16, {"AEAD Resp Header IV"}, iv);
  if (!VmessAead(false, k, false).open(iv, in + 18, l, h)) {
    a.error = "vmess: bad answer header tag";
    return a;
  }
  if (h[0] != s.resp_v) {
    a.error = "vmess: the answer is for another request";
    return a;
  }
  if (4 + size_t(h[3]) > l) {
    a.error = "vmess: answer command longer than its header";
    return a;
  }
  a.consumed = 18 + l + VmessAead::kTag;
  return a;
}

// ---- chunks ---------------------------------------------------------------------------

VmessChunks::VmessChunks(const VmessSession& s, bool request, bool encrypt) {
  const auto& key = request ? s.req_key : s.resp_key;
  iv_ = request ? s.req_iv : s.resp_iv;
  const bool chacha = s.opt.security == VmessSecurity::chacha20poly1305;
  if (s.aead()) {
    if (chacha) {
      auto k = chacha_key(key.data());
      body_ = std::make_unique<VmessAead>(true, k.data(), encrypt);
    } else {
      body_ = std::make_unique<VmessAead>(false, key.data(), encrypt);
    }
    tag_ = VmessAead::kTag;
  }
  const uint8_t bits = s.option_bits();
  if (bits & 0x04) shake_ = std::make_unique<Shake128>(iv_.data(), 16);
  padding_on_ = (bits & 0x08) && shake_;
  if (bits & 0x10) {
    uint8_t lk[16];
    kdf16(key.data(), 16, {"auth_len"}, lk);
    if (chacha) {
      auto k = chacha_key(lk);
      len_aead_ = std::make_unique<VmessAead>(true, k.data(), encrypt);
    } else {
      len_aead_ = std::make_unique<VmessAead>(false, lk, encrypt);
    }
  }
}

void VmessChunks::nonce(uint16_t count, uint8_t out[12]) const {
  put16(out, count);
  std::memcpy(out + 2, iv_.data() + 2, 10);
}

size_t VmessChunks::seal(const uint8_t* p, size_t n, uint8_t* out) {
  const size_t padding = padding_on_ ? shake_->next() % 64 : 0;
  const size_t enc = n + tag_;
  const size_t l = enc + padding;
  uint8_t* at = out;
  uint8_t nn[12];
  if (len_aead_) {
    uint8_t lb[2];
    put16(lb, static_cast<uint16_t>(l - VmessAead::kTag));
    nonce(len_count_++, nn);
    len_aead_->seal(nn, lb, 2, at);
    at += 2 + VmessAead::kTag;
  } else {
    put16(at, static_cast<uint16_t>(shake_ ? l ^ shake_->next() : l));
    at += 2;
  }
  if (body_) {
    nonce(count_++, nn);
    body_->seal(nn, p, n, at);
  } else {
    std::memmove(at, p, n);
  }
  at += enc;
  if (padding) ss_salt(at, padding);
  return static_cast<size_t>(at + padding - out);
}

size_t VmessChunks::open_length(const uint8_t* in) {
  padding_ = padding_on_ ? shake_->next() % 64 : 0;
  size_t l;
  if (len_aead_) {
    uint8_t nn[12], lb[2];
    nonce(len_count_++, nn);
    if (!len_aead_->open(nn, in, 2, lb)) throw ProxyError("vmess: bad chunk length tag");
    l = size_t(get16(lb)) + VmessAead::kTag;
  } else {
    l = get16(in);
    if (shake_) l ^= shake_->next();
  }
  if (l < padding_ + tag_) throw ProxyError(cat("vmess: chunk of ", l, " bytes, shorter than its tag and padding"));
  chunk_ = l;
  return l;
}

size_t VmessChunks::open(uint8_t* in, uint8_t* out) {
  const size_t n = payload_size();
  if (body_) {
    uint8_t nn[12];
    nonce(count_++, nn);
    if (!body_->open(nn, in, n, out)) throw ProxyError("vmess: bad chunk tag");
  } else if (out != in) {
    std::memmove(out, in, n);
  }
  return n;
}

}  // namespace zc
