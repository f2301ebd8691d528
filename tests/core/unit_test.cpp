// Unit tests of the core's parsing, matching and crypto pieces.
#include <gtest/gtest.h>

#include "controller.hpp"
#include "http_forward.hpp"
#include "outbound.hpp"
#include "probe.hpp"
#include "rules.hpp"
#include "ss_aead.hpp"
#include "util.hpp"

using namespace zc;

namespace {

std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : v) s += d[b >> 4], s += d[b & 15];
  return s;
}

Metadata dest(const std::string& host, uint16_t port = 443) {
  Metadata m;
  m.inbound = "mixed-in";
  m.dest = Target::make(host, port);
  m.dest_ip = m.dest.ip;
  if (m.dest.is_domain()) m.domain = m.dest.host;
  m.src_ip = asio::ip::make_address("127.0.0.1");
  m.clash_mode = "rule";
  return m;
}

}  // namespace

// Reference values computed independently (MD5 chain and RFC 5869 HKDF with SHA-1).
TEST(ShadowsocksKeys, PasswordKeyAndSubkey) {
  EXPECT_EQ(hex(ss_password_key("zorv-test-pw", 32)), "a7edf241e71a8f30a519864154857a1f00cf83c7deaaa94f89d9d740dca57898");
  EXPECT_EQ(hex(ss_password_key("zorv-test-pw", 16)), "a7edf241e71a8f30a519864154857a1f");
  std::vector<uint8_t> salt(32);
  for (int i = 0; i < 32; ++i) salt[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hex(ss_subkey(ss_password_key("zorv-test-pw", 32), salt.data(), salt.size())),
            "59c400c04c6a04bc423f58cd0502f6da3b9d07baf9c58204ebe177cf4e1e66be");
}

TEST(ShadowsocksAead, RoundTripInOrderAndTamperDetection) {
  for (auto name : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    const SsMethod* m = SsMethod::find(name);
    ASSERT_NE(m, nullptr) << name;
    std::vector<uint8_t> key(m->key_len, 7);
    SsAead enc(*m, key, true), dec(*m, key, false), dec2(*m, key, false);
    std::string a = "first chunk", b = "second chunk";
    std::vector<uint8_t> ca(a.size() + 16), cb(b.size() + 16), out(64);
    enc.seal(reinterpret_cast<const uint8_t*>(a.data()), a.size(), ca.data());
    enc.seal(reinterpret_cast<const uint8_t*>(b.data()), b.size(), cb.data());
    ASSERT_TRUE(dec.open(ca.data(), a.size(), out.data())) << name;
    EXPECT_EQ(std::string(out.begin(), out.begin() + a.size()), a);
    ASSERT_TRUE(dec.open(cb.data(), b.size(), out.data()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + b.size()), b);
    // The nonce counts chunks: the second chunk does not open as the first.
    EXPECT_FALSE(dec2.open(cb.data(), b.size(), out.data())) << name;
    SsAead dec3(*m, key, false);
    ca[0] ^= 1;
    EXPECT_FALSE(dec3.open(ca.data(), a.size(), out.data())) << name;
  }
  EXPECT_EQ(SsMethod::find("rc4-md5"), nullptr);
}

TEST(Util, Durations) {
  struct C { json in; int64_t ms; } cases[] = {
      {"300ms", 300}, {"3m", 180000}, {"1h30m", 5400000}, {"10s", 10000}, {"1.5s", 1500}, {nullptr, 42}, {"", 42}};
  for (auto& c : cases) EXPECT_EQ(parse_duration(c.in, std::chrono::milliseconds(42)).count(), c.ms) << c.in;
  EXPECT_THROW(parse_duration("5 minutes", std::chrono::milliseconds(0)), ConfigError);
}

TEST(Util, HostPort) {
  struct C { const char* in; const char* host; int port; bool ip; } cases[] = {
      {"example.com:443", "example.com", 443, false}, {"EXAMPLE.com.:80", "example.com", 80, false},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true}, {"[::1]:53", "::1", 53, true}, {"host", "host", 99, false}};
  for (auto& c : cases) {
    auto t = parse_host_port(c.in, 99);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->ip.has_value(), c.ip);
  }
  for (auto bad : {"", ":80", "host:0", "host:70000", "[::1", "a:b:c"}) EXPECT_FALSE(parse_host_port(bad)) << bad;
}

// A page in the user's browser reaches 127.0.0.1 through a name it controls (DNS
// rebinding) and then sends that name as Host; only loopback names pass.
TEST(ControllerAccess, HostMustNameLoopback) {
  for (auto ok : {"127.0.0.1", "127.0.0.1:9090", "localhost", "LocalHost:19090", "127.9.8.7:1", "[::1]", "[::1]:9090",
                  "[0:0:0:0:0:0:0:1]:80"})
    EXPECT_TRUE(controller_host_allowed(ok)) << ok;
  for (auto bad : {"", "evil.example", "evil.example:9090", "localhost.evil.example", "127.0.0.1.evil.example",
                   "localhost.", "127.1", "0.0.0.0:9090", "10.0.0.1", "[::ffff:127.0.0.1]", "[::1", "[::1]x",
                   "127.0.0.1:", "127.0.0.1:90x", "127.0.0.1:9090:1", "localhost:123456", "[::2]"})
    EXPECT_FALSE(controller_host_allowed(bad)) << bad;
}

TEST(ControllerAccess, WildcardOriginsAreNotHonoured) {
  using V = std::vector<std::string>;
  const std::string app(kAppOrigin);
  struct C { V in, want; } cases[] = {
      {{}, {app}},
      {{"*"}, {app}},
      {{"null", ""}, {app}},
      {{app}, {app}},
      {{"*", "http://127.0.0.1:9090"}, {"http://127.0.0.1:9090"}},
  };
  for (auto& c : cases) EXPECT_EQ(controller_origins(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(ControllerAccess, OriginlessBrowserRequestsOnlyFromTheUser) {
  using O = std::optional<std::string>;
  for (const O& ok : {O(), O("none"), O("same-origin"), O("Same-Origin")})
    EXPECT_TRUE(controller_fetch_site_allowed(ok)) << ok.value_or("(absent)");
  for (const O& bad : {O("cross-site"), O("same-site"), O(""), O("whatever")})
    EXPECT_FALSE(controller_fetch_site_allowed(bad)) << *bad;
}

TEST(ControllerAccess, SecretInHeaderOrTokenQuery) {
  const std::optional<std::string> none;
  struct C { const char* auth; std::optional<std::string> token; bool want; } cases[] = {
      {"", none, false},
      {"Bearer s3cret", none, true},
      {"bearer s3cret", none, true},
      {"Bearer s3cre", none, false},
      {"Bearer s3cret2", none, false},
      {"Bearer ", none, false},
      {"Basic s3cret", none, false},
      {"s3cret", none, false},
      {"", std::string("s3cret"), true},
      {"", std::string("wrong"), false},
      {"", std::string(""), false},
      {"Bearer wrong", std::string("s3cret"), false},  // a header present is what counts
  };
  for (auto& c : cases)
    EXPECT_EQ(controller_authorized("s3cret", c.auth, c.token), c.want) << c.auth << " / " << c.token.value_or("-");
  EXPECT_TRUE(controller_authorized("", "", none)) << "no secret configured: as before";
}

TEST(ProbeUrl, OnlyHttpWithoutControlCharactersAndRebuilt) {
  struct Ok { const char* in; const char* out; } oks[] = {
      {"https://www.gstatic.com/generate_204", "https://www.gstatic.com/generate_204"},
      {"HTTP://Example.COM:80", "http://example.com/"},
      {"http://127.0.0.1:8005/x?a=1&b=%2f#frag", "http://127.0.0.1:8005/x?a=1&b=%2F"},
      {"https://[::1]:8443/p", "https://[::1]:8443/p"},
      {"http://host?q", "http://host/?q"},
      {"http://host/a b/\xc3\xbc\"<>", "http://host/a%20b/%C3%BC%22%3C%3E"},
  };
  for (auto& c : oks) {
    std::string why;
    auto u = parse_test_url(c.in, &why);
    ASSERT_TRUE(u) << c.in << ": " << why;
    EXPECT_EQ(u->str(), c.out);
    EXPECT_EQ(parse_test_url(u->str())->str(), c.out) << "the rebuilt form is stable";
  }
  struct Bad { std::string in; const char* why; } bads[] = {
      {"http://127.0.0.1:8005/x\r\nSET k v\r\n", "control character"},
      {"http://127.0.0.1:8005/x%0d%0aSET%20k%20v%0d%0a", "control character"},
      {"http://127.0.0.1:8005/x%00", "control character"},
      {"http://127.0.0.1:8005/x%7F", "control character"},
      {std::string("http://127.0.0.1:8005/x\0y", 25), "control character"},
      {"http://127.0.0.1:8005/x\ty", "control character"},
      {"http://127.0.0.1:8005/x%", "percent-encoding"},
      {"http://127.0.0.1:8005/x%4g", "percent-encoding"},
      {"ftp://127.0.0.1/", "only http and https"},
      {"file:///etc/passwd", "only http and https"},
      {"gopher://127.0.0.1:6379/_SET", "only http and https"},
      {"//127.0.0.1:8005/", "not an absolute"},
      {"/generate_204", "not an absolute"},
      {"http:///x", "no host"},
      {"http://user:pw@127.0.0.1/", "user information"},
      {"http://127.0.0.1:0/", "bad port"},
      {"http://127.0.0.1:/", "bad port"},
      {"http://127.0.0.1:65536/", "bad port"},
      {"http://ex%61mple.com/", "bad host"},
      {"http://[::1/", "IPv6"},
      {"http://[zz]/", "IPv6"},
  };
  for (auto& c : bads) {
    std::string why;
    EXPECT_FALSE(parse_test_url(c.in, &why)) << c.in;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.in << ": " << why;
  }
}

TEST(Rules, Matching) {
  struct C { json rule; const char* host; uint16_t port; bool want; } cases[] = {
      {{{"domain_suffix", "example.com"}}, "example.com", 443, true},
      {{{"domain_suffix", "example.com"}}, "a.b.example.com", 443, true},
      {{{"domain_suffix", "example.com"}}, "badexample.com", 443, false},
      {{{"domain_suffix", ".example.com"}}, "example.com", 443, false},
      {{{"domain", {"x.test"}}}, "x.test", 443, true},
      {{{"domain_keyword", "track"}}, "ads.tracker.net", 443, true},
      {{{"domain_regex", "^ad[0-9]+\\."}}, "ad12.example", 443, true},
      {{{"ip_is_private", true}}, "192.168.1.10", 443, true},
      {{{"ip_is_private", true}}, "8.8.8.8", 443, false},
      {{{"ip_is_private", true}}, "localhost", 443, false},  // names are not resolved for matching
      {{{"ip_cidr", {"10.0.0.0/8"}}}, "10.2.3.4", 443, true},
      {{{"ip_version", 6}}, "::1", 443, true},
      {{{"ip_version", 6}}, "1.2.3.4", 443, false},
      {{{"port_range", {"1000:2000"}}}, "h", 1500, true},
      {{{"port", {80, 443}}}, "h", 8080, false},
      {{{"domain", "a.test"}, {"port", 80}}, "a.test", 443, false},
      {{{"domain", "a.test"}, {"domain_suffix", "b.test"}}, "x.b.test", 443, true},  // one group: any item
      {{{"domain", "a.test"}, {"invert", true}}, "a.test", 443, false},
      {{{"clash_mode", "Global"}}, "h", 443, false},
      {{{"type", "logical"}, {"mode", "and"}, {"rules", {{{"domain", "a.test"}}, {{"port", 443}}}}}, "a.test", 443, true},
      {{{"type", "logical"}, {"mode", "and"}, {"rules", {{{"domain", "a.test"}}, {{"port", 80}}}}}, "a.test", 443, false},
      {{{"type", "logical"}, {"mode", "or"}, {"rules", {{{"domain", "z"}}, {{"port", 443}}}}}, "a.test", 443, true},
      {{{"process_name", "firefox"}}, "a.test", 443, false},
      {json::object(), "anything", 1, true},
  };
  for (auto& c : cases) {
    auto r = parse_rule(c.rule, "test", nullptr);
    EXPECT_EQ(r->match(dest(c.host, c.port)), c.want) << c.rule.dump() << " vs " << c.host << ":" << c.port;
  }
  EXPECT_THROW(parse_rule({{"no_such_item", 1}}, "t", nullptr), ConfigError);
  EXPECT_THROW(parse_rule({{"rule_set", "x"}}, "t", nullptr), ConfigError);
}

TEST(RuleSets, CompiledFileFormat) {
  std::string body = R"({"version":3,"rules":[{"domain_suffix":["blocked.test"]}]})";
  auto set = parse_rule_set_file(std::string("ZRS\x01", 4) + body, "ads", true);
  EXPECT_TRUE(set->match(dest("x.blocked.test")));
  EXPECT_FALSE(set->match(dest("ok.test")));
  EXPECT_TRUE(parse_rule_set_file(body, "ads", false)->match(dest("blocked.test")));
  auto upstream = parse_rule_set_file(std::string("SRS\x01", 4) + "xx", "ads", true);
  EXPECT_TRUE(upstream->rules.empty());  // read as an empty set, not a failure
  EXPECT_THROW(parse_rule_set_file("garbage", "ads", true), ConfigError);
  EXPECT_THROW(parse_rule_set_file(std::string("ZRS\x02", 4) + body, "ads", true), ConfigError);
  EXPECT_THROW(parse_rule_set_file(R"({"rules":[]})", "ads", false), ConfigError);
}

TEST(Outbounds, UnsupportedTypeNamesTypeAndTag) {
  try {
    make_outbound({{"type", "hysteria2"}, {"tag", "hk-2"}}, 4);
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    std::string w = e.what();
    EXPECT_NE(w.find("hysteria2"), std::string::npos) << w;
    EXPECT_NE(w.find("hk-2"), std::string::npos) << w;
  }
}

#include <openssl/ssl.h>

#include "sniff.hpp"

namespace {
// A real ClientHello, as OpenSSL writes it for the given server name.
std::string client_hello(const char* name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rb, wb);
  SSL_set_tlsext_host_name(ssl, name);
  SSL_connect(ssl);
  std::string out(BIO_ctrl_pending(wb), '\0');
  BIO_read(wb, out.data(), static_cast<int>(out.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}
}  // namespace

TEST(Sniff, Protocols) {
  auto tls = sniff(client_hello("Video.Example.COM"), {});
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->protocol, "tls");
  EXPECT_EQ(tls->domain, "video.example.com");
  auto http = sniff("GET /x HTTP/1.1\r\nUser-Agent: t\r\nHost: Site.test:8080\r\n\r\n", {});
  ASSERT_TRUE(http);
  EXPECT_EQ(http->protocol, "http");
  EXPECT_EQ(http->domain, "site.test");
  std::string q("\x00\x1b\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01x\x04test\x00\x00\x01\x00\x01", 29);
  auto dns = sniff(q, {});
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->protocol, "dns");
  EXPECT_FALSE(sniff("SSH-2.0-OpenSSH_9.2\r\n", {}));
  EXPECT_FALSE(sniff(client_hello("a.test"), {"http"}));  // only the sniffers asked for
}

// Body framing decides where one request ends and the next begins; a value we
// read differently from the next hop would let requests desync.
TEST(HttpFraming, LengthsAndChunkSizes) {
  struct {
    const char* text;
    std::optional<uint64_t> length;
  } lengths[] = {{"0", 0}, {" 42 ", 42}, {"", std::nullopt}, {"-1", std::nullopt}, {"4 2", std::nullopt},
                 {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt}, {"18446744073709551615", std::nullopt}};
  for (auto& c : lengths) EXPECT_EQ(parse_content_length(c.text), c.length) << c.text;
  struct {
    const char* line;
    std::optional<uint64_t> size;
  } chunks[] = {{"0", 0},
                {"1A", 26},
                {"ff;name=value", 255},
                {"10 ", 16},
                {"", std::nullopt},
                {"zz", std::nullopt},
                {"12x", std::nullopt},
                {"-1", std::nullopt},
                {"ffffffffffffffff", std::nullopt},
                {"10000000000000000", std::nullopt}};
  for (auto& c : chunks) EXPECT_EQ(parse_chunk_size(c.line), c.size) << c.line;
}

TEST(HttpFraming, ForwardedHeadKeepsOneFraming) {
  auto chunked = parse_forward_request(
      "POST http://example.test/up HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->chunked);
  EXPECT_EQ(chunked->length, 0u);
  EXPECT_EQ(chunked->head, "POST /up HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding: chunked\r\n\r\n");

  auto same = parse_forward_request("POST http://example.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->length, 3u);
  for (const char* bad : {"POST http://example.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
                          "POST http://example.test/ HTTP/1.1\r\nContent-Length: 3x\r\n\r\n"})
    EXPECT_FALSE(parse_forward_request(bad)) << bad;
}
