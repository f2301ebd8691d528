// Our TLS 1.3 client's pure parts: the record and handshake message parsers on whole,
// cut and mis-sized input, and the browser hellos against captures of the real browsers.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "tls13.hpp"
#include "tls13_msg.hpp"

using namespace zc::tls13;

namespace {

std::string u16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string u24(uint32_t v) { return static_cast<char>(v >> 16) + u16(v); }
std::string ext(uint16_t t, const std::string& d) { return u16(t) + u16(static_cast<uint32_t>(d.size())) + d; }
std::string hs(uint8_t type, const std::string& body) {
  return std::string(1, static_cast<char>(type)) + u24(static_cast<uint32_t>(body.size())) + body;
}

std::string server_hello_body(const std::string& exts, const std::string& sid = std::string(32, 's')) {
  return u16(0x0303) + std::string(32, 'r') + std::string(1, static_cast<char>(sid.size())) + sid + u16(0x1301) +
         std::string(1, '\0') + u16(static_cast<uint32_t>(exts.size())) + exts;
}
const std::string kExts =
    ext(ext_supported_versions, u16(0x0304)) + ext(ext_key_share, u16(0x001d) + u16(32) + std::string(32, 'k'));

TEST(Tls13Parse, ServerHelloFieldsAndUnknownExtensions) {
  ServerHello sh;
  std::string body = server_hello_body(kExts + ext(0x7777, "zz"));
  ASSERT_EQ(parse_server_hello(body, sh).status, Parse::done);
  EXPECT_EQ(sh.version, 0x0304);
  EXPECT_EQ(sh.group, 0x001d);
  EXPECT_EQ(sh.share, std::string(32, 'k'));
  EXPECT_EQ(sh.cipher, 0x1301);
  EXPECT_FALSE(sh.retry);
  EXPECT_FALSE(sh.downgrade_sentinel);

  // The retry request is told by its random; the sentinel by the random's tail.
  std::string hrr = body;
  const char* kRetry =
      "\xCF\x21\xAD\x74\xE5\x9A\x61\x11\xBE\x1D\x8C\x02\x1E\x65\xB8\x91\xC2\xA2\x11\x16\x7A\xBB\x8C\x5E\x07\x9E\x09\xE2"
      "\xC8\xA8\x33\x9C";
  hrr.replace(2, 32, kRetry, 32);
  hrr = server_hello_body(ext(ext_supported_versions, u16(0x0304)) + ext(ext_key_share, u16(0x0017)) +
                          ext(ext_cookie, u16(3) + "abc"));
  hrr.replace(2, 32, kRetry, 32);
  ServerHello r;
  ASSERT_EQ(parse_server_hello(hrr, r).status, Parse::done);
  EXPECT_TRUE(r.retry);
  EXPECT_EQ(r.group, 0x0017);
  EXPECT_EQ(r.cookie, "abc");
  std::string old = server_hello_body("");
  old.resize(old.size() - 2);  // a TLS 1.2 hello may end without extensions
  old.replace(2 + 24, 8, std::string("DOWNGRD\x01", 8));
  ServerHello o;
  ASSERT_EQ(parse_server_hello(old, o).status, Parse::done);
  EXPECT_EQ(o.version, 0);
  EXPECT_TRUE(o.downgrade_sentinel);
}

TEST(Tls13Parse, ServerHelloBadLengthsAreOneError) {
  std::string good = server_hello_body(kExts);
  // Cut at every byte: never accepted past its end (a hello cut right after the
  // compression byte is a TLS 1.2 hello without extensions, which parses).
  for (size_t n = 0; n < good.size(); ++n) {
    ServerHello sh;
    Parse p = parse_server_hello(std::string_view(good).substr(0, n), sh);
    if (n == 2 + 32 + 1 + 32 + 3) {
      EXPECT_EQ(p.status, Parse::done);
      EXPECT_EQ(sh.version, 0);
    } else {
      EXPECT_EQ(p.status, Parse::bad) << "cut at " << n;
      EXPECT_FALSE(p.error.empty());
    }
  }
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"session id too long", server_hello_body(kExts, std::string(33, 's'))},
      {"extensions length too big", server_hello_body(kExts).replace(2 + 32 + 1 + 32 + 3, 2, u16(kExts.size() + 1))},
      {"extensions length too small", server_hello_body(kExts).replace(2 + 32 + 1 + 32 + 3, 2, u16(kExts.size() - 1))},
      {"extension length too big", server_hello_body(ext(ext_supported_versions, u16(0x0304)).replace(2, 2, u16(9)))},
      {"supported_versions too long", server_hello_body(ext(ext_supported_versions, u16(0x0304) + "x"))},
      {"key share length too big", server_hello_body(ext(ext_key_share, u16(0x001d) + u16(33) + std::string(32, 'k')))},
      {"key share length too small",
       server_hello_body(ext(ext_key_share, u16(0x001d) + u16(31) + std::string(32, 'k')))},
      {"duplicate extension", server_hello_body(kExts + ext(ext_supported_versions, u16(0x0304)))},
      {"empty cookie", server_hello_body(ext(ext_cookie, u16(0)))},
      {"compression", server_hello_body(kExts).replace(2 + 32 + 1 + 32 + 2, 1, "\x01")},
  };
  for (auto& c : cases) {
    ServerHello sh;
    EXPECT_EQ(parse_server_hello(c.body, sh).status, Parse::bad) << c.what;
  }
}

TEST(Tls13Parse, RecordsAndHandshakeFramesSayWhatTheyTook) {
  std::string rec = std::string("\x16\x03\x03", 3) + u16(4) + "abcd" + "next";
  for (size_t n = 0; n < 9; ++n) {
    Record r;
    EXPECT_EQ(parse_record(std::string_view(rec).substr(0, n), r).status, Parse::need_more) << n;
  }
  Record r;
  Parse p = parse_record(rec, r);
  ASSERT_EQ(p.status, Parse::done);
  EXPECT_EQ(p.consumed, 9u);
  EXPECT_EQ(r.type, ct_handshake);
  EXPECT_EQ(r.body, "abcd");
  EXPECT_EQ(parse_record(std::string("\x17\x03\x03", 3) + u16(kMaxCipher + 1), r).status, Parse::bad);
  EXPECT_EQ(parse_record(std::string("\x16\x03\x03", 3) + u16(kMaxPlain + 1), r, kMaxPlain).status, Parse::bad);
  EXPECT_EQ(parse_record(std::string("\x16\x03\x03", 3) + u16(0), r).status, Parse::bad);
  EXPECT_EQ(parse_record("GET / HTTP/1.1\r\n", r).status, Parse::bad);
  EXPECT_EQ(parse_record(std::string("\x16\x02\x00\x00\x01x", 6), r).status, Parse::bad);

  std::string two = hs(hs_finished, std::string(32, 'f')) + hs(hs_key_update, "\x01");
  Handshake m;
  for (size_t n = 0; n < 36; ++n) EXPECT_EQ(parse_handshake(two.substr(0, n), m).status, Parse::need_more) << n;
  p = parse_handshake(two, m);
  ASSERT_EQ(p.status, Parse::done);
  EXPECT_EQ(p.consumed, 36u);
  EXPECT_EQ(m.type, hs_finished);
  EXPECT_EQ(m.whole.size(), 36u);
  EXPECT_EQ(parse_handshake(std::string("\x0b\xff\xff\xff", 4), m).status, Parse::bad);
}

// The encrypted messages: a well-formed one parses, every cut and every length field
// one too big or too small is refused (or, where a shorter message is still well formed,
// never read past its end).
TEST(Tls13Parse, EncryptedFlightMessagesRefuseBadLengths) {
  std::string cert = std::string(1, '\0') + u24(3 + 5 + 2) + u24(5) + "CERT!" + u16(0);
  std::string ee = u16(static_cast<uint32_t>(ext(ext_alpn, u16(3) + "\x02h2").size() + 6)) +
                   ext(ext_alpn, u16(3) + "\x02h2") + ext(ext_record_size_limit, u16(0x4001));
  std::string cv = u16(0x0804) + u16(4) + "sign";
  std::string cc = u16(cc_brotli) + u24(100) + u24(3) + "xyz";
  std::string nst = std::string("\x00\x00\x1c\x20", 4) + "AGEA" + std::string("\x02no", 3) + u16(3) + "tkt" + u16(0);
  auto run = [](const std::string& m, int which) {
    switch (which) {
      case 0: {
        std::vector<std::string_view> c;
        return parse_certificate(m, c);
      }
      case 1: {
        EncryptedExtensions e;
        return parse_encrypted_extensions(m, e);
      }
      case 2: {
        CertificateVerify v;
        return parse_certificate_verify(m, v);
      }
      case 3: {
        CompressedCertificate c;
        return parse_compressed_certificate(m, c);
      }
      default: {
        NewSessionTicket t;
        return parse_new_session_ticket(m, t);
      }
    }
  };
  std::string msgs[] = {cert, ee, cv, cc, nst};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(run(msgs[i], i).status, Parse::done) << i;
    for (size_t n = 0; n < msgs[i].size(); ++n) {
      Parse p = run(msgs[i].substr(0, n), i);
      EXPECT_EQ(p.status, Parse::bad) << "message " << i << " cut at " << n;
    }
    // Every byte in turn raised and lowered: whatever comes of it stays inside.
    for (size_t k = 0; k < msgs[i].size(); ++k)
      for (int d : {1, -1}) {
        std::string m = msgs[i];
        m[k] = static_cast<char>(m[k] + d);
        Parse p = run(m, i);
        if (p.status == Parse::done) EXPECT_LE(p.consumed, m.size());
      }
  }
  std::vector<std::string_view> c;
  ASSERT_EQ(parse_certificate(cert, c).status, Parse::done);
  EXPECT_EQ(c, std::vector<std::string_view>{"CERT!"});
  EncryptedExtensions e;
  ASSERT_EQ(parse_encrypted_extensions(ee, e).status, Parse::done);
  EXPECT_EQ(e.alpn, "h2");
  EXPECT_EQ(e.record_size_limit, 0x4001);
  // Lengths that frame well but say something impossible.
  std::vector<std::string_view> none;
  EXPECT_EQ(parse_certificate(std::string(1, '\0') + u24(0), none).status, Parse::bad);  // no certificate at all
  CompressedCertificate z;
  EXPECT_EQ(parse_compressed_certificate(u16(cc_brotli) + u24(0) + u24(3) + "xyz", z).status, Parse::bad);
  EXPECT_EQ(parse_compressed_certificate(u16(cc_brotli) + u24(kMaxHandshake + 1) + u24(3) + "xyz", z).status,
            Parse::bad);
  bool req = false;
  EXPECT_EQ(parse_key_update("\x02", req).status, Parse::bad);
  EXPECT_EQ(parse_key_update(std::string("\x01\x00", 2), req).status, Parse::bad);
  ASSERT_EQ(parse_key_update("\x01", req).status, Parse::done);
  EXPECT_TRUE(req);
  EXPECT_EQ(parse_encrypted_extensions(u16(6) + ext(ext_record_size_limit, u16(63)), e).status, Parse::bad);
}

// Certificates compressed as servers send them: each algorithm inflates to exactly the
// announced length, and a wrong length, a foreign algorithm or garbage is refused.
TEST(Tls13Parse, CompressedCertificatesInflateToTheirLength) {
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "certificate " + std::to_string(i % 17);
  std::string br(BrotliEncoderMaxCompressedSize(plain.size()), '\0'), zl(compressBound(plain.size()), '\0'),
      zs(ZSTD_compressBound(plain.size()), '\0');
  size_t brn = br.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &brn,
                                    reinterpret_cast<uint8_t*>(br.data())));
  br.resize(brn);
  uLongf zln = zl.size();
  ASSERT_EQ(
      compress(reinterpret_cast<Bytef*>(zl.data()), &zln, reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
      Z_OK);
  zl.resize(zln);
  zs.resize(ZSTD_compress(zs.data(), zs.size(), plain.data(), plain.size(), 3));
  struct Case {
    uint16_t alg;
    std::string data;
  } cases[] = {{cc_brotli, br}, {cc_zlib, zl}, {cc_zstd, zs}};
  for (auto& c : cases) {
    CompressedCertificate cc{c.alg, static_cast<uint32_t>(plain.size()), c.data};
    EXPECT_EQ(zc::tls13::decompress_certificate(cc), plain) << c.alg;
    for (uint32_t len : {static_cast<uint32_t>(plain.size() - 1), static_cast<uint32_t>(plain.size() + 1)}) {
      cc.length = len;
      EXPECT_FALSE(zc::tls13::decompress_certificate(cc)) << c.alg << " announced " << len;
    }
    cc.length = static_cast<uint32_t>(plain.size());
    cc.algorithm = static_cast<uint16_t>(c.alg == cc_brotli ? cc_zlib : cc_brotli);
    EXPECT_FALSE(zc::tls13::decompress_certificate(cc)) << c.alg << " read as another algorithm";
    std::string cut = c.data.substr(0, c.data.size() / 2);
    EXPECT_FALSE(zc::tls13::decompress_certificate({c.alg, static_cast<uint32_t>(plain.size()), cut}))
        << c.alg << " cut";
  }
  EXPECT_FALSE(zc::tls13::decompress_certificate({7, 10, "xyz"}));
}

// ---- hellos ------------------------------------------------------------------------

struct Hello {
  std::vector<uint16_t> ciphers, exts, sigalgs, versions;
  std::vector<std::string> alpn;
  std::string key_share;
};

bool grease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// A client hello handshake message taken apart (test-side, independent of the builder).
Hello dissect(std::string_view m) {
  auto u = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(m.at(at + i));
    return v;
  };
  Hello h;
  EXPECT_EQ(m.at(0), 1);
  EXPECT_EQ(u(1, 3), m.size() - 4);
  size_t p = 4 + 2 + 32;
  p += 1 + u(p, 1);
  size_t cl = u(p, 2);
  for (size_t i = 0; i < cl; i += 2) h.ciphers.push_back(static_cast<uint16_t>(u(p + 2 + i, 2)));
  p += 2 + cl;
  p += 1 + u(p, 1);
  size_t end = p + 2 + u(p, 2);
  EXPECT_EQ(end, m.size());
  p += 2;
  while (p < end) {
    uint16_t t = static_cast<uint16_t>(u(p, 2));
    size_t l = u(p + 2, 2);
    std::string_view d = m.substr(p + 4, l);
    h.exts.push_back(t);
    if (t == ext_signature_algorithms)
      for (size_t i = 2; i < l; i += 2)
        h.sigalgs.push_back(static_cast<uint16_t>((uint8_t(d[i]) << 8) | uint8_t(d[i + 1])));
    if (t == ext_supported_versions)
      for (size_t i = 1; i < l; i += 2)
        h.versions.push_back(static_cast<uint16_t>((uint8_t(d[i]) << 8) | uint8_t(d[i + 1])));
    if (t == ext_alpn)
      for (size_t i = 2; i < l; i += 1 + uint8_t(d[i])) h.alpn.emplace_back(d.substr(i + 1, uint8_t(d[i])));
    if (t == ext_key_share) h.key_share = std::string(d);
    p += 4 + l;
  }
  EXPECT_EQ(p, end);
  return h;
}

std::string sha12(const std::string& s) {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 6; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

std::string hex4(uint16_t v) {
  char b[5];
  snprintf(b, sizeof b, "%04x", v);
  return b;
}

// JA4 (FoxIO): t, version, SNI or not, cipher and extension counts, ALPN's ends, then
// hashes of the sorted ciphers and of the sorted extensions (without SNI and ALPN) with
// the signature algorithms in their order. GREASE counts nowhere.
std::string ja4(std::string_view m) {
  Hello h = dissect(m);
  auto drop = [](std::vector<uint16_t> v) {
    v.erase(std::remove_if(v.begin(), v.end(), grease), v.end());
    return v;
  };
  auto ciphers = drop(h.ciphers), exts = drop(h.exts), sigs = drop(h.sigalgs), vers = drop(h.versions);
  bool sni = std::count(exts.begin(), exts.end(), ext_server_name) > 0;
  uint16_t top = vers.empty() ? 0x0303 : *std::max_element(vers.begin(), vers.end());
  std::string a = std::string("t") + (top == 0x0304 ? "13" : "12") + (sni ? "d" : "i");
  char counts[8];
  snprintf(counts, sizeof counts, "%02zu%02zu", std::min<size_t>(ciphers.size(), 99),
           std::min<size_t>(exts.size(), 99));
  a += counts;
  a += h.alpn.empty() ? std::string("00") : std::string{h.alpn[0].front(), h.alpn[0].back()};
  std::sort(ciphers.begin(), ciphers.end());
  std::string b, c;
  for (auto v : ciphers) b += (b.empty() ? "" : ",") + hex4(v);
  std::sort(exts.begin(), exts.end());
  for (auto v : exts)
    if (v != ext_server_name && v != ext_alpn) c += (c.empty() ? "" : ",") + hex4(v);
  std::string s;
  for (auto v : sigs) s += (s.empty() ? "" : ",") + hex4(v);
  if (!s.empty()) c += "_" + s;
  return a + "_" + sha12(b) + "_" + sha12(c);
}

std::string fixture(const char* name) {
  std::ifstream f(std::string(ZORV_TLS13_FIXTURES) + "/" + name, std::ios::binary);
  std::string rec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return rec.size() > 5 ? rec.substr(5) : rec;  // the handshake message inside the record
}

HelloInput input(const std::string& name, uint8_t seed) {
  HelloInput in;
  in.server_name = name;
  in.random = std::string(32, 'r');
  in.session_id = std::string(32, 's');
  in.grease_seed = std::string(8, static_cast<char>(seed));
  for (int i = 0; i < 8; ++i) in.grease_seed[i] = static_cast<char>(seed * 37 + i * 101);
  in.shares = {{group_x25519, std::string(32, 'x')}, {group_p256, "\x04" + std::string(64, 'p')}};
  return in;
}

std::set<uint16_t> no_grease(const std::vector<uint16_t>& v) {
  std::set<uint16_t> s;
  for (auto x : v)
    if (!grease(x)) s.insert(x);
  return s;
}

TEST(Tls13Hello, ChromeAndFirefoxMatchTheCapturedBrowsers) {
  // The captures opened https://127.0.0.1:PORT/: no server_name, as ours for an IP.
  struct Case {
    const char* shape;
    const char* capture;
  } cases[] = {{"chrome", "hello_chromium.bin"}, {"firefox", "hello_firefox.bin"}};
  for (auto& c : cases) {
    std::string real = fixture(c.capture);
    ASSERT_GT(real.size(), 100u) << c.capture;
    auto shape = hello_shape(c.shape);
    ASSERT_TRUE(shape);
    std::string ours = build_client_hello(*shape, input("", 1));
    EXPECT_EQ(ja4(ours), ja4(real)) << c.shape;
    EXPECT_EQ(no_grease(dissect(ours).exts), no_grease(dissect(real).exts)) << c.shape;
    EXPECT_EQ(dissect(ours).ciphers.size(), dissect(real).ciphers.size());
    EXPECT_EQ(no_grease(dissect(ours).ciphers), no_grease(dissect(real).ciphers));
    // With a name, SNI joins and JA4 says so.
    EXPECT_EQ(ja4(build_client_hello(*shape, input("example.com", 1))).substr(3, 1), "d");
  }
  // Firefox keeps its order; Chrome shuffles its extensions per connection (GREASE first
  // and last stay put), so two hellos differ in order but not in content.
  auto ff = hello_shape("firefox");
  std::vector<uint16_t> real_ff = dissect(fixture("hello_firefox.bin")).exts;
  EXPECT_EQ(dissect(build_client_hello(*ff, input("", 1))).exts, real_ff);
  auto ch = hello_shape("chrome");
  auto a = dissect(build_client_hello(*ch, input("", 1))).exts, b = dissect(build_client_hello(*ch, input("", 2))).exts;
  EXPECT_NE(a, b);
  EXPECT_EQ(no_grease(a), no_grease(b));
  EXPECT_TRUE(grease(a.front()) && grease(a.back()));
}

TEST(Tls13Hello, EveryShapeBuildsAWellFormedHello) {
  for (const char* name : {"chrome", "edge", "firefox", "safari", "ios", "android", "random", "randomized"}) {
    auto shape = hello_shape(name);
    ASSERT_TRUE(shape) << name;
    HelloInput in = input("example.com", 3);
    in.psk_identity = std::string(100, 't');
    in.psk_binder_len = 32;
    std::string m = build_client_hello(*shape, in);
    Hello h = dissect(m);
    EXPECT_EQ(h.exts.back(), ext_pre_shared_key) << name;  // RFC 8446: the PSK comes last
    EXPECT_EQ(std::count(h.versions.begin(), h.versions.end(), 0x0304), 1) << name;
    EXPECT_EQ(psk_binder_offset(m, 32), m.size() - 35);
    EXPECT_EQ(m.substr(m.size() - 35, 3), u16(33) + "\x20") << name;
    EXPECT_EQ(std::set<uint16_t>(h.exts.begin(), h.exts.end()).size(), h.exts.size()) << name << ": an extension twice";
  }
  EXPECT_FALSE(hello_shape("360"));
  // The hello after a retry keeps the first one's order and drops the GREASE share.
  auto ch = hello_shape("chrome");
  HelloInput first = input("example.com", 5), second = first;
  second.retry = true;
  second.cookie = "cookie";
  second.shares = {{group_p256, "\x04" + std::string(64, 'p')}};
  Hello h1 = dissect(build_client_hello(*ch, first)), h2 = dissect(build_client_hello(*ch, second));
  std::vector<uint16_t> e2 = h2.exts;
  e2.erase(std::remove(e2.begin(), e2.end(), ext_cookie), e2.end());
  EXPECT_EQ(h1.exts, e2);
  EXPECT_EQ(h2.key_share, u16(69) + u16(group_p256) + u16(65) + "\x04" + std::string(64, 'p'));
}

TEST(Tls13Hello, BoringPaddingFillsShortHellosTo512) {
  auto shape = hello_shape("android");
  HelloInput in = input("a.example", 1);
  in.shares.resize(1);
  std::string m = build_client_hello(*shape, in);
  EXPECT_EQ(m.size(), 512u);
  Hello h = dissect(m);
  EXPECT_EQ(std::count(h.exts.begin(), h.exts.end(), ext_padding), 1);
  // A long name puts the hello past 511 bytes: no padding then.
  in.server_name = std::string(300, 'n');
  h = dissect(build_client_hello(*shape, in));
  EXPECT_EQ(std::count(h.exts.begin(), h.exts.end(), ext_padding), 0);
}

}  // namespace
