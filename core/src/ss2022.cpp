#include "ss2022.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "blake3.hpp"
#include "util.hpp"

namespace zc {
namespace {

constexpr const char* kSessionContext = "shadowsocks 2022 session subkey";
constexpr const char* kIdentityContext = "shadowsocks 2022 identity subkey";
constexpr uint8_t kTypeRequest = 0, kTypeResponse = 1;

std::optional<std::vector<uint8_t>> base64_decode(const std::string& s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : s.back() == '=' ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

void put_be(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t get_be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// One AES block under the identity subkey (AES-128 or AES-256 by the method's key size).
void aes_block(const std::vector<uint8_t>& key, const uint8_t in[16], uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int l = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key.data(),
                               nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &l, in, 16) == 1 && l == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("identity header cipher failed");
}

}  // namespace

bool SaltPool::add(const uint8_t* salt, size_t n, int64_t now) {
  std::lock_guard lk(mu_);
  while (!order_.empty() && order_.front().first <= now) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  std::string s(reinterpret_cast<const char*>(salt), n);
  if (!seen_.insert(s).second) return false;
  order_.emplace_back(now + 60, std::move(s));
  return true;
}

std::optional<Ss2022Config> Ss2022Config::parse(const std::string& method, const std::string& password) {
  static const struct {
    const char* name;
    const char* aead;
  } methods[] = {
      {"2022-blake3-aes-128-gcm", "aes-128-gcm"},
      {"2022-blake3-aes-256-gcm", "aes-256-gcm"},
      {"2022-blake3-chacha20-poly1305", "chacha20-ietf-poly1305"},
  };
  Ss2022Config c;
  for (auto& m : methods)
    if (method == m.name) c.aead = SsMethod::find(m.aead);
  if (!c.aead) return std::nullopt;
  std::vector<std::vector<uint8_t>> keys;
  for (size_t at = 0;;) {
    size_t colon = password.find(':', at);
    std::string part = password.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    auto k = base64_decode(part);
    if (!k) throw ConfigError(cat(method, ": password is not base64 keys"));
    if (k->size() != c.aead->key_len)
      throw ConfigError(cat(method, ": a key of ", k->size(), " bytes, the method takes ", c.aead->key_len));
    keys.push_back(std::move(*k));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  // Identity headers are AES blocks; the protocol defines them for the AES methods only.
  if (keys.size() > 1 && method == "2022-blake3-chacha20-poly1305")
    throw ConfigError(cat(method, ": identity keys (\"iPSK:uPSK\") need an AES method"));
  c.user_key = keys.back();
  keys.pop_back();
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& next = i + 1 < keys.size() ? keys[i + 1] : c.user_key;
    Blake3 h;
    h.update(next.data(), next.size());
    std::array<uint8_t, 16> p;
    h.finalize(p.data(), p.size());
    c.identity_plaintext.push_back(p);
  }
  c.identity_keys = std::move(keys);
  return c;
}

std::vector<uint8_t> ss2022_subkey(const std::vector<uint8_t>& key, const uint8_t* salt, size_t salt_len) {
  uint8_t material[64];
  std::memcpy(material, key.data(), key.size());
  std::memcpy(material + key.size(), salt, salt_len);
  std::vector<uint8_t> out(key.size());
  blake3_derive_key(kSessionContext, material, key.size() + salt_len, out.data(), out.size());
  OPENSSL_cleanse(material, sizeof material);
  return out;
}

size_t ss2022_request_head(const Ss2022Config& c, const std::string& addr, const uint8_t* payload, size_t n,
                           uint8_t* out, size_t& taken, std::unique_ptr<SsAead>& enc, uint8_t* salt, int64_t now) {
  const size_t sl = c.salt_len();
  uint8_t* at = out;
  ss_salt(at, sl);
  std::memcpy(salt, at, sl);
  at += sl;
  for (size_t i = 0; i < c.identity_keys.size(); ++i) {
    std::vector<uint8_t> sub(sl);
    uint8_t material[64];
    std::memcpy(material, c.identity_keys[i].data(), sl);
    std::memcpy(material + sl, salt, sl);
    blake3_derive_key(kIdentityContext, material, 2 * sl, sub.data(), sub.size());
    OPENSSL_cleanse(material, sizeof material);
    aes_block(sub, c.identity_plaintext[i].data(), at);
    OPENSSL_cleanse(sub.data(), sub.size());
    at += 16;
  }
  enc = std::make_unique<SsAead>(*c.aead, ss2022_subkey(c.user_key, salt, sl), true);
  // Without payload to hide the header's size behind, random padding does.
  size_t padding = 0;
  if (n == 0) {
    uint8_t r[2];
    ss_salt(r, 2);
    padding = 1 + get_be(r, 2) % kSs2022MaxPadding;
  }
  taken = std::min(n, kSs2022MaxPayload - addr.size() - 2 - padding);
  const size_t var_len = addr.size() + 2 + padding + taken;
  uint8_t fixed[11];
  fixed[0] = kTypeRequest;
  put_be(fixed + 1, static_cast<uint64_t>(now), 8);
  put_be(fixed + 9, var_len, 2);
  enc->seal(fixed, sizeof fixed, at);
  at += sizeof fixed + SsAead::kTag;
  uint8_t* var = at;
  std::memcpy(var, addr.data(), addr.size());
  put_be(var + addr.size(), padding, 2);
  std::memset(var + addr.size() + 2, 0, padding);
  std::memcpy(var + addr.size() + 2 + padding, payload, taken);
  enc->seal(var, var_len, var);
  return static_cast<size_t>(var + var_len + SsAead::kTag - out);
}

Ss2022Response ss2022_open_response(const Ss2022Config& c, const uint8_t* req_salt, const uint8_t* in, size_t n,
                                    std::unique_ptr<SsAead>& dec, int64_t now) {
  Ss2022Response r;
  const size_t sl = c.salt_len();
  const size_t head = 1 + 8 + sl + 2;
  if (n < sl + head + SsAead::kTag) return r;
  auto d = std::make_unique<SsAead>(*c.aead, ss2022_subkey(c.user_key, in, sl), false);
  uint8_t h[1 + 8 + 32 + 2];
  if (!d->open(in + sl, head, h)) {
    r.error = "shadowsocks 2022: bad response header tag (wrong key or method?)";
    return r;
  }
  if (h[0] != kTypeResponse) {
    r.error = cat("shadowsocks 2022: response header of type ", int(h[0]));
    return r;
  }
  int64_t ts = static_cast<int64_t>(get_be(h + 1, 8));
  if (ts < now - kSs2022MaxSkew || ts > now + kSs2022MaxSkew) {
    r.error = cat("shadowsocks 2022: response timestamp ", ts - now, " s off our clock");
    return r;
  }
  if (CRYPTO_memcmp(h + 9, req_salt, sl) != 0) {
    r.error = "shadowsocks 2022: response names another request's salt";
    return r;
  }
  r.first_len = get_be(h + 9 + sl, 2);
  if (r.first_len == 0) {
    r.error = "shadowsocks 2022: response header without payload";
    return r;
  }
  if (!c.salts->add(in, sl, now)) {
    r.error = "shadowsocks 2022: response salt replayed";
    return r;
  }
  dec = std::move(d);
  r.consumed = sl + head + SsAead::kTag;
  return r;
}

}  // namespace zc
