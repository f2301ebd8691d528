// Browser-shaped client hellos. The chrome and firefox shapes follow the hellos Debian's
// chromium and firefox-esr send (tests/core/fixtures holds those captures and the unit
// test compares fingerprints); safari and android follow the published fingerprints of
// those clients, which this machine cannot run.
//
// The post-quantum hybrid group X25519MLKEM768 that both browsers put first is left out
// of supported_groups and key_share: OpenSSL 3.0 has no ML-KEM, and a server that picks
// it (most large sites do when offered) would end the handshake. JA4 does not cover the
// groups, so the fingerprint stays the browser's.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "tls13_msg.hpp"

namespace zc::tls13 {
namespace {

void put16(std::string& o, uint32_t v) {
  o.push_back(static_cast<char>(v >> 8));
  o.push_back(static_cast<char>(v));
}
void put24(std::string& o, uint32_t v) {
  o.push_back(static_cast<char>(v >> 16));
  put16(o, v);
}
void put32(std::string& o, uint32_t v) {
  put16(o, v >> 16);
  put16(o, v);
}
// Writes a length of n bytes at `at` for what follows it up to the end.
void patch_len(std::string& o, size_t at, size_t n) {
  size_t len = o.size() - at - n;
  for (size_t i = 0; i < n; ++i) o[at + i] = static_cast<char>(len >> (8 * (n - 1 - i)));
}

std::string hex_bytes(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// Chromium's trust anchor identifiers, as its hello carries them.
const char* kChromeTrustAnchors =
    "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302130582df130214"
    "08839a648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a648c9b2d010b08839a64"
    "8c9b2d010c08839a648c9b2d010d08839a648c9b2d011208839a648c9b2d011304d679090104d679090404d679090504d6"
    "79090604d679090704d679090804d679090a04d679090b04d679090c04d679090d04d679090f";

HelloShape chrome(const std::string& name) {
  HelloShape s;
  s.name = name;
  s.ciphers = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
               0xcca9,  0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kGrease,
                  ext_server_name,
                  ext_ems,
                  ext_renegotiation_info,
                  ext_supported_groups,
                  ext_ec_point_formats,
                  ext_session_ticket,
                  ext_alpn,
                  ext_status_request,
                  ext_signature_algorithms,
                  ext_sct,
                  ext_key_share,
                  ext_psk_modes,
                  ext_supported_versions,
                  ext_compress_certificate,
                  ext_alps,
                  ext_ech,
                  0xca34,
                  kGrease2,
                  ext_padding,
                  ext_pre_shared_key};
  s.permute = true;
  s.groups = {kGrease, group_x25519, group_p256, group_p384};
  s.share_groups = {kGrease, group_x25519};
  s.sigalgs = {kGrease, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.grease_sigalg = true;
  s.versions = {kGrease, 0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {cc_brotli};
  s.ech_payload = 240;
  s.extra_ca34 = hex_bytes(kChromeTrustAnchors);
  s.boring_padding = true;
  return s;
}

HelloShape firefox() {
  HelloShape s;
  s.name = "firefox";
  s.ciphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
               0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {ext_server_name,
                  ext_ems,
                  ext_renegotiation_info,
                  ext_supported_groups,
                  ext_ec_point_formats,
                  ext_session_ticket,
                  ext_alpn,
                  ext_status_request,
                  ext_delegated_credentials,
                  ext_sct,
                  ext_key_share,
                  ext_supported_versions,
                  ext_signature_algorithms,
                  ext_psk_modes,
                  ext_record_size_limit,
                  ext_compress_certificate,
                  ext_ech,
                  ext_pre_shared_key};
  s.groups = {group_x25519, group_p256, group_p384, group_p521, 0x0100, 0x0101};
  s.share_groups = {group_x25519, group_p256};
  s.sigalgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.delegated_sigalgs = {0x0403, 0x0503, 0x0603, 0x0203};
  s.versions = {0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {cc_zlib, cc_brotli, cc_zstd};
  s.record_size_limit = 0x4001;
  s.ech_payload = 239;
  return s;
}

HelloShape safari(const std::string& name) {
  HelloShape s;
  s.name = name;
  s.ciphers = {kGrease, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
               0xc009,  0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = {kGrease,
                  ext_server_name,
                  ext_ems,
                  ext_renegotiation_info,
                  ext_supported_groups,
                  ext_ec_point_formats,
                  ext_alpn,
                  ext_status_request,
                  ext_signature_algorithms,
                  ext_sct,
                  ext_key_share,
                  ext_psk_modes,
                  ext_supported_versions,
                  ext_compress_certificate,
                  kGrease2,
                  ext_padding,
                  ext_pre_shared_key};
  s.groups = {kGrease, group_x25519, group_p256, group_p384, group_p521};
  s.share_groups = {kGrease, group_x25519};
  s.sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.versions = {kGrease, 0x0304, 0x0303, 0x0302, 0x0301};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {cc_zlib};
  s.boring_padding = true;
  return s;
}

// OkHttp on Android (Conscrypt): no GREASE, one key share.
HelloShape android() {
  HelloShape s;
  s.name = "android";
  s.ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
               0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {ext_server_name,
                  ext_ems,
                  ext_renegotiation_info,
                  ext_supported_groups,
                  ext_ec_point_formats,
                  ext_session_ticket,
                  ext_alpn,
                  ext_status_request,
                  ext_signature_algorithms,
                  ext_key_share,
                  ext_psk_modes,
                  ext_supported_versions,
                  ext_padding,
                  ext_pre_shared_key};
  s.groups = {group_x25519, group_p256, group_p384};
  s.share_groups = {group_x25519};
  s.sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.versions = {0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  s.boring_padding = true;
  return s;
}

uint32_t rand32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

// A valid hello of random make: which optional extensions, their order, the cipher
// order and GREASE are drawn anew for the line.
HelloShape randomized() {
  HelloShape s = chrome("randomized");
  s.name = "randomized";
  bool grease = rand32() & 1;
  std::vector<uint16_t> tls13 = {0x1301, 0x1302, 0x1303};
  std::vector<uint16_t> tls12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8,
                                 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  auto shuffle = [](auto& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rand32() % i]);
  };
  shuffle(tls13);
  shuffle(tls12);
  tls12.resize(4 + rand32() % (tls12.size() - 3));
  s.ciphers.clear();
  if (grease) s.ciphers.push_back(kGrease);
  s.ciphers.insert(s.ciphers.end(), tls13.begin(), tls13.end());
  s.ciphers.insert(s.ciphers.end(), tls12.begin(), tls12.end());
  std::vector<uint16_t> must = {ext_server_name, ext_supported_groups, ext_signature_algorithms,
                                ext_key_share,   ext_psk_modes,        ext_supported_versions,
                                ext_alpn};
  for (uint16_t opt : {ext_ems, ext_renegotiation_info, ext_ec_point_formats, ext_session_ticket, ext_status_request,
                       ext_sct, ext_compress_certificate, ext_record_size_limit})
    if (rand32() & 1) must.push_back(opt);
  shuffle(must);
  s.extensions.clear();
  if (grease) s.extensions.push_back(kGrease);
  s.extensions.insert(s.extensions.end(), must.begin(), must.end());
  if (grease) s.extensions.push_back(kGrease2);
  if (rand32() & 1) s.extensions.push_back(ext_padding);
  s.extensions.push_back(ext_pre_shared_key);
  s.permute = false;
  s.groups = {group_x25519, group_p256, group_p384};
  if (rand32() & 1) std::swap(s.groups[0], s.groups[1]);
  if (grease) s.groups.insert(s.groups.begin(), kGrease);
  s.share_groups = {s.groups[grease ? 1 : 0]};
  if (grease) s.share_groups.insert(s.share_groups.begin(), kGrease);
  s.sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.grease_sigalg = false;
  s.versions = {0x0304, 0x0303};
  if (grease) s.versions.insert(s.versions.begin(), kGrease);
  s.cert_compression = {cc_brotli};
  s.record_size_limit = 0x4001;
  s.ech_payload = 0;
  s.extra_ca34.clear();
  return s;
}

// GREASE values (RFC 8701) for each place, from the hello's seed, as BoringSSL
// derives them: one per place, the two extensions never equal.
struct Grease {
  uint16_t v[8];
  explicit Grease(std::string_view seed) {
    for (int i = 0; i < 8; ++i) {
      uint8_t b = i < static_cast<int>(seed.size()) ? static_cast<uint8_t>(seed[i]) : 0;
      v[i] = static_cast<uint16_t>(((b & 0xf0) | 0x0a) * 0x0101);
    }
    if (v[3] == v[2]) v[3] ^= 0x1010;
  }
  uint16_t cipher() const { return v[0]; }
  uint16_t group() const { return v[1]; }
  uint16_t ext1() const { return v[2]; }
  uint16_t ext2() const { return v[3]; }
  uint16_t version() const { return v[4]; }
  uint16_t sigalg() const { return v[5]; }
};

}  // namespace

std::optional<HelloShape> hello_shape(const std::string& name) {
  if (name.empty() || name == "chrome") return chrome("chrome");
  if (name == "edge") return chrome("edge");
  if (name == "firefox") return firefox();
  if (name == "safari" || name == "ios") return safari(name);
  if (name == "android") return android();
  if (name == "randomized") return randomized();
  if (name == "random") {
    static const char* kPick[] = {"chrome", "firefox", "edge", "safari", "ios", "android"};
    return hello_shape(kPick[rand32() % 6]);
  }
  return std::nullopt;
}

std::string build_client_hello(const HelloShape& shape, const HelloInput& in, size_t* sid_offset) {
  Grease g(in.grease_seed);
  std::string o;
  o.push_back(static_cast<char>(hs_client_hello));
  put24(o, 0);
  put16(o, 0x0303);
  o += in.random;
  o.push_back(static_cast<char>(in.session_id.size()));
  if (sid_offset) *sid_offset = o.size();
  o += in.session_id;
  put16(o, static_cast<uint32_t>(shape.ciphers.size() * 2));
  for (uint16_t c : shape.ciphers) put16(o, c == kGrease ? g.cipher() : c);
  o += std::string("\x01\x00", 2);
  size_t ext_at = o.size();
  put16(o, 0);

  const auto& alpn = in.alpn.empty() ? shape.alpn : in.alpn;
  const bool retry = in.retry;

  // The order: the shape's, with the middle shuffled for a browser that does so. The
  // shuffle comes from the seed, so the hello after a retry request keeps the order.
  std::vector<uint16_t> order = shape.extensions;
  if (shape.permute) {
    auto first = std::find_if(order.begin(), order.end(), [](uint16_t t) { return t != kGrease; });
    auto last = std::find_if(first, order.end(),
                             [](uint16_t t) { return t == kGrease2 || t == ext_padding || t == ext_pre_shared_key; });
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char c : in.grease_seed) x = (x ^ static_cast<uint8_t>(c)) * 0x100000001B3ull;
    for (auto i = last - first; i > 1; --i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::swap(first[i - 1], first[x % i]);
    }
  }
  bool cookie_done = false;
  for (uint16_t t : order) {
    if (t == ext_padding || t == ext_pre_shared_key) {
      if (!cookie_done && !in.cookie.empty()) {
        put16(o, ext_cookie);
        put16(o, static_cast<uint32_t>(in.cookie.size() + 2));
        put16(o, static_cast<uint32_t>(in.cookie.size()));
        o += in.cookie;
        cookie_done = true;
      }
    }
    if (t == ext_padding) {
      if (!shape.boring_padding) continue;
      // BoringSSL's rule: a hello of 256..511 bytes (some middleboxes stall on those) is
      // padded to 512, counting the PSK extension that may follow.
      size_t len = o.size();
      if (in.psk_identity) len += 4 + 2 + 2 + in.psk_identity->size() + 4 + 2 + 1 + in.psk_binder_len;
      if (len > 0xff && len < 0x200) {
        size_t pad = 0x200 - len;
        pad = pad >= 5 ? pad - 4 : 1;
        put16(o, ext_padding);
        put16(o, static_cast<uint32_t>(pad));
        o.append(pad, '\0');
      }
      continue;
    }
    if (t == ext_pre_shared_key) {
      if (!in.psk_identity) continue;
      put16(o, t);
      size_t at = o.size();
      put16(o, 0);
      put16(o, static_cast<uint32_t>(in.psk_identity->size() + 6));
      put16(o, static_cast<uint32_t>(in.psk_identity->size()));
      o += *in.psk_identity;
      put32(o, in.psk_age);
      put16(o, static_cast<uint32_t>(in.psk_binder_len + 1));
      o.push_back(static_cast<char>(in.psk_binder_len));
      o.append(in.psk_binder_len, '\0');
      patch_len(o, at, 2);
      continue;
    }
    if (t == ext_server_name && in.server_name.empty()) continue;
    if ((t == ext_alpn || t == ext_alps) && alpn.empty()) continue;
    if (t == ext_alps && std::find(alpn.begin(), alpn.end(), "h2") == alpn.end()) continue;
    uint16_t type = t == kGrease ? g.ext1() : t == kGrease2 ? g.ext2() : t;
    put16(o, type);
    size_t at = o.size();
    put16(o, 0);
    switch (t) {
      case kGrease:
        break;
      case kGrease2:
        o.push_back('\0');
        break;
      case ext_server_name:
        put16(o, static_cast<uint32_t>(in.server_name.size() + 3));
        o.push_back('\0');
        put16(o, static_cast<uint32_t>(in.server_name.size()));
        o += in.server_name;
        break;
      case ext_renegotiation_info:
        o.push_back('\0');
        break;
      case ext_supported_groups:
        put16(o, static_cast<uint32_t>(shape.groups.size() * 2));
        for (uint16_t v : shape.groups) put16(o, v == kGrease ? g.group() : v);
        break;
      case ext_ec_point_formats:
        o += std::string("\x01\x00", 2);
        break;
      case ext_alpn: {
        size_t l = o.size();
        put16(o, 0);
        for (auto& a : alpn) {
          o.push_back(static_cast<char>(a.size()));
          o += a;
        }
        patch_len(o, l, 2);
        break;
      }
      case ext_alps: {
        put16(o, 3);
        o += std::string("\x02h2");
        break;
      }
      case ext_status_request:
        o += std::string("\x01\x00\x00\x00\x00", 5);
        break;
      case ext_signature_algorithms:
      case ext_delegated_credentials: {
        const auto& list = t == ext_delegated_credentials ? shape.delegated_sigalgs : shape.sigalgs;
        put16(o, static_cast<uint32_t>(list.size() * 2));
        for (uint16_t v : list) put16(o, v == kGrease ? g.sigalg() : v);
        break;
      }
      case ext_key_share: {
        size_t l = o.size();
        put16(o, 0);
        if (!retry && !shape.share_groups.empty() && shape.share_groups[0] == kGrease) {
          put16(o, g.group());
          put16(o, 1);
          o.push_back('\0');
        }
        for (auto& [grp, pub] : in.shares) {
          put16(o, grp);
          put16(o, static_cast<uint32_t>(pub.size()));
          o += pub;
        }
        patch_len(o, l, 2);
        break;
      }
      case ext_psk_modes:
        o += std::string("\x01\x01", 2);
        break;
      case ext_supported_versions:
        o.push_back(static_cast<char>(shape.versions.size() * 2));
        for (uint16_t v : shape.versions) put16(o, v == kGrease ? g.version() : v);
        break;
      case ext_compress_certificate:
        o.push_back(static_cast<char>(shape.cert_compression.size() * 2));
        for (uint16_t v : shape.cert_compression) put16(o, v);
        break;
      case ext_record_size_limit:
        put16(o, shape.record_size_limit ? shape.record_size_limit : 0x4001);
        break;
      case ext_ech: {
        // A GREASE encrypted_client_hello (outer, HPKE X25519/SHA-256/AES-128-GCM): random
        // bytes shaped as one, as browsers send when they hold no ECH configuration.
        std::string r(1 + 32 + shape.ech_payload, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(r.data()), static_cast<int>(r.size()));
        o += std::string("\x00\x00\x01\x00\x01", 5);
        o.push_back(r[0]);
        put16(o, 32);
        o.append(r, 1, 32);
        put16(o, static_cast<uint32_t>(shape.ech_payload));
        o.append(r, 33, std::string::npos);
        break;
      }
      case 0xca34:
        o += shape.extra_ca34;
        break;
      default:  // extended_master_secret, sct, session_ticket: empty
        break;
    }
    patch_len(o, at, 2);
  }
  patch_len(o, ext_at, 2);
  size_t body = o.size() - 4;
  o[1] = static_cast<char>(body >> 16);
  o[2] = static_cast<char>(body >> 8);
  o[3] = static_cast<char>(body);
  return o;
}

size_t psk_binder_offset(std::string_view hello, size_t binder_len) {
  // The binders list closes the hello: u16 length, u8 length, the binder.
  return hello.size() - (2 + 1 + binder_len);
}

}  // namespace zc::tls13
