#include "reality.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <chrono>

namespace zc {
namespace {

// The version we announce inside the seal (servers may bound the versions they admit).
constexpr uint8_t kVersion[3] = {1, 8, 0};

std::string base64url_decode(const std::string& s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-' || c == '+' ? 62
            : c == '_' || c == '/' ? 63
                                   : -1;
    if (c == '=') break;
    if (v < 0) return {};
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Per connection: the authentication key exists once the hello is sealed and is what
// the certificate check compares against.
struct Session {
  std::string priv;  // our X25519 share's private key
  std::string server_pub;
  std::array<uint8_t, 8> short_id{};
  std::string auth_key;
};

std::string x25519(const std::string& priv, const std::string& pub) {
  EVP_PKEY* a =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(priv.data()), 32);
  EVP_PKEY* b =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), 32);
  std::string out(32, '\0');
  size_t len = 32;
  EVP_PKEY_CTX* c = a && b ? EVP_PKEY_CTX_new(a, nullptr) : nullptr;
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
            EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  if (!ok) throw ProxyError("tls handshake: REALITY: X25519 with the server's public key failed");
  return out;
}

std::string hkdf_sha256(const std::string& ikm, std::string_view salt, std::string_view info) {
  std::string out(32, '\0');
  size_t len = 32;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok =
      c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_salt(c, reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size())) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(c, reinterpret_cast<const unsigned char*>(ikm.data()), int(ikm.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(c, reinterpret_cast<const unsigned char*>(info.data()), int(info.size())) == 1 &&
      EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_PKEY_CTX_free(c);
  if (!ok) throw ProxyError("tls handshake: REALITY: key derivation failed");
  return out;
}

bool prefers_chacha(const std::string& hello, size_t sid_at) {
  size_t p = sid_at + 32;
  if (p + 2 > hello.size()) return false;
  size_t n = (static_cast<uint8_t>(hello[p]) << 8) | static_cast<uint8_t>(hello[p + 1]);
  for (size_t i = p + 2; i + 1 < p + 2 + n && i + 1 < hello.size(); i += 2) {
    unsigned suite = (static_cast<uint8_t>(hello[i]) << 8) | static_cast<uint8_t>(hello[i + 1]);
    if (suite == 0x1301 || suite == 0x1302) return false;
    if (suite == 0x1303) return true;
  }
  return false;
}

void seal(Session& s, std::string& hello, size_t sid_at) {
  // hello: 4-byte handshake header, 2-byte legacy version, then the 32-byte random.
  std::string_view random(hello.data() + 6, 32);
  s.auth_key = hkdf_sha256(x25519(s.priv, s.server_pub), random.substr(0, 20), "REALITY");
  unsigned char plain[16] = {kVersion[0], kVersion[1], kVersion[2], 0};
  uint32_t now = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (int i = 0; i < 4; ++i) plain[4 + i] = static_cast<unsigned char>(now >> (24 - 8 * i));
  std::memcpy(plain + 8, s.short_id.data(), 8);
  // The associated data is the whole hello with the session id still zero.
  std::memset(hello.data() + sid_at, 0, 32);
  std::string aad = hello;
  // AES-GCM unless the hello prefers ChaCha20-Poly1305 among the TLS 1.3 suites (a
  // client without AES hardware, as the server expects).
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* aead = prefers_chacha(hello, sid_at) ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
  auto* out = reinterpret_cast<unsigned char*>(hello.data() + sid_at);
  int n = 0;
  bool ok =
      c && EVP_EncryptInit_ex(c, aead, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(s.auth_key.data()),
                         reinterpret_cast<const unsigned char*>(random.data() + 20)) == 1 &&
      EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) == 1 &&
      EVP_EncryptUpdate(c, out, &n, plain, 16) == 1 && EVP_EncryptFinal_ex(c, out + n, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out + 16) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) throw ProxyError("tls handshake: REALITY: sealing the session id failed");
}

CertCheck check(const Session& s, X509* leaf) {
  auto refuse = [](const char* why) {
    return CertCheck{CertCheck::reject, cat("REALITY authentication failed: ", why)};
  };
  EVP_PKEY* pk = X509_get0_pubkey(leaf);
  if (!pk || EVP_PKEY_get_base_id(pk) != EVP_PKEY_ED25519)
    return refuse("the server's certificate is not REALITY's temporary one (not ed25519); a probe's answer?");
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pk, pub, &len) != 1 || len != 32) return refuse("unreadable ed25519 key");
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, leaf);
  unsigned char mac[64];
  unsigned int mlen = 0;
  HMAC(EVP_sha512(), s.auth_key.data(), int(s.auth_key.size()), pub, 32, mac, &mlen);
  if (!sig || ASN1_STRING_length(sig) != 64 || CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac, 64) != 0)
    return refuse(
        "the server's certificate is not signed with our shared key (wrong public_key or short_id, or a probe's "
        "answer)");
  return CertCheck{CertCheck::accept, {}};
}

}  // namespace

RealityConfig RealityConfig::parse(const json& r, const std::string& where) {
  const std::string w = where + ": tls.reality";
  RealityConfig c;
  std::string pk = get_string(r, "public_key", w, true);
  c.public_key = base64url_decode(pk);
  if (c.public_key.size() != 32) throw ConfigError(w + ": public_key is not a base64url X25519 key");
  std::string sid = get_string(r, "short_id", w);
  if (sid.size() > 16 || sid.size() % 2) throw ConfigError(w + ": short_id is not up to 8 bytes of hex");
  for (size_t i = 0; i < sid.size(); i += 2) {
    int a = hexval(sid[i]), b = hexval(sid[i + 1]);
    if (a < 0 || b < 0) throw ConfigError(w + ": short_id is not hex");
    c.short_id[i / 2] = static_cast<uint8_t>(a * 16 + b);
  }
  return c;
}

std::shared_ptr<const Tls13Options> reality_options(const Tls13Options& base, const RealityConfig& cfg) {
  auto o = std::make_shared<Tls13Options>(base);
  auto s = std::make_shared<Session>();
  s->priv.resize(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(s->priv.data()), 32);
  s->server_pub = cfg.public_key;
  s->short_id = cfg.short_id;
  o->x25519_private = s->priv;
  o->tickets = nullptr;  // each connection authenticates afresh
  o->seal_hello = [s](std::string& hello, size_t sid_at) { seal(*s, hello, sid_at); };
  o->check_certificate = [s](std::span<const std::string_view>, X509* leaf) { return check(*s, leaf); };
  return o;
}

}  // namespace zc
