// Unit tests of the core's parsing, matching and crypto pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "controller.hpp"
#include "frames.hpp"
#include "http_forward.hpp"
#include "inbound_parse.hpp"
#include "net.hpp"
#include "outbound.hpp"
#include "probe.hpp"
#include "rules.hpp"
#include "slots.hpp"
#include "ss_aead.hpp"
#include "transport.hpp"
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
  EXPECT_EQ(hex(ss_password_key("zorv-test-pw", 32)),
            "a7edf241e71a8f30a519864154857a1f00cf83c7deaaa94f89d9d740dca57898");
  EXPECT_EQ(hex(ss_password_key("zorv-test-pw", 16)), "a7edf241e71a8f30a519864154857a1f");
  // The subkey is written into the caller's buffer: exactly as many bytes as the key has,
  // the rest of the buffer left alone. aes-128-gcm and aes-192-gcm: salts as long as the
  // key, output not a multiple of SHA-1's.
  struct Case {
    size_t key_len;
    const char* want;
  } cases[] = {{16, "aa5b7077ca67bad1c45b901fe12ff11f"},
               {24, "c35c7cb627a2c79c3367743517c8756b28960657e97f29f4"},
               {32, "59c400c04c6a04bc423f58cd0502f6da3b9d07baf9c58204ebe177cf4e1e66be"}};
  std::vector<uint8_t> salt(32);
  for (int i = 0; i < 32; ++i) salt[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    uint8_t out[kMaxSubkey + 8];
    std::memset(out, 0xA5, sizeof out);
    ss_subkey(ss_password_key("zorv-test-pw", c.key_len), salt.data(), c.key_len, out);
    EXPECT_EQ(hex(std::vector<uint8_t>(out, out + c.key_len)), c.want) << c.key_len;
    for (size_t i = c.key_len; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xA5) << c.key_len << " byte " << i;
  }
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

// One chunk sealed with a context of its own, straight through EVP: the reference for
// sessions whose contexts the thread keeps and re-keys.
std::vector<uint8_t> reference_seal(const SsMethod& m, const std::vector<uint8_t>& key, uint8_t counter,
                                    const std::string& plain) {
  std::vector<uint8_t> out(plain.size() + SsAead::kTag);
  uint8_t nonce[12] = {counter};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int l = 0, f = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, m.cipher(), nullptr, key.data(), nonce), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &l, reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + l, &f), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, SsAead::kTag, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(ShadowsocksAead, SessionsAfterOthersSealAndOpenAsFreshOnes) {
  // Each step ends a session of another cipher, direction or key (one with a failed open
  // among them) before the next begins on the same thread.
  struct Step {
    const char* method;
    uint8_t key_byte;
    bool tamper_first;
  } steps[] = {{"aes-256-gcm", 1, true},
               {"aes-256-gcm", 2, false},
               {"chacha20-ietf-poly1305", 3, true},
               {"aes-128-gcm", 4, false},
               {"chacha20-ietf-poly1305", 5, false},
               {"aes-256-gcm", 6, false}};
  const std::string chunks[] = {"GET / HTTP/1.1\r\n\r\n", "", std::string(5000, 'z')};
  for (auto& st : steps) {
    const SsMethod* m = SsMethod::find(st.method);
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> key(m->key_len, st.key_byte);
    std::vector<std::vector<uint8_t>> sealed;
    {
      SsAead enc(*m, key, true);
      uint8_t n = 0;
      for (auto& c : chunks) {
        std::vector<uint8_t> out(c.size() + SsAead::kTag);
        enc.seal(reinterpret_cast<const uint8_t*>(c.data()), c.size(), out.data());
        EXPECT_EQ(out, reference_seal(*m, key, n++, c)) << st.method << " key " << int(st.key_byte);
        sealed.push_back(std::move(out));
      }
    }
    SsAead dec(*m, key, false);
    std::vector<uint8_t> plain(8192);
    if (st.tamper_first) {
      auto bad = sealed[0];
      bad.back() ^= 0x80;
      EXPECT_FALSE(dec.open(bad.data(), chunks[0].size(), plain.data())) << st.method;
      continue;  // this session ends on the failure; the next step starts on its context
    }
    for (size_t i = 0; i < sealed.size(); ++i) {
      ASSERT_TRUE(dec.open(sealed[i].data(), chunks[i].size(), plain.data())) << st.method << " chunk " << i;
      EXPECT_EQ(std::string(plain.begin(), plain.begin() + chunks[i].size()), chunks[i]);
    }
  }
}

TEST(Util, Durations) {
  struct C {
    json in;
    int64_t ms;
  } cases[] = {{"300ms", 300}, {"3m", 180000}, {"1h30m", 5400000}, {"10s", 10000}, {"1.5s", 1500},
               {nullptr, 42},  {"", 42}};
  for (auto& c : cases) EXPECT_EQ(parse_duration(c.in, std::chrono::milliseconds(42)).count(), c.ms) << c.in;
  EXPECT_THROW(parse_duration("5 minutes", std::chrono::milliseconds(0)), ConfigError);
}

TEST(Util, HostPort) {
  struct C {
    const char* in;
    const char* host;
    int port;
    bool ip;
  } cases[] = {{"example.com:443", "example.com", 443, false},
               {"EXAMPLE.com.:80", "example.com", 80, false},
               {"127.0.0.1:8080", "127.0.0.1", 8080, true},
               {"[::1]:53", "::1", 53, true},
               {"host", "host", 99, false}};
  for (auto& c : cases) {
    auto t = parse_host_port(c.in, 99);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->ip.has_value(), c.ip);
  }
  for (auto bad : {"", ":80", "host:0", "host:70000", "[::1", "a:b:c"}) EXPECT_FALSE(parse_host_port(bad)) << bad;
}

// Text alone takes a join of its own, numbers a stream: both read the same.
TEST(Util, CatJoinsTextCharsAndNumbers) {
  const char* none = nullptr;
  char buf[] = "arr";
  EXPECT_EQ(cat("GET ", std::string("/p"), ' ', std::string_view("HTTP/1.1"), none, buf), "GET /p HTTP/1.1arr");
  EXPECT_EQ(cat(std::string("a\0b", 3), 'c'), std::string("a\0bc", 4));
  EXPECT_EQ(cat("port ", 443, ", ", 2.5, ' ', -1), "port 443, 2.5 -1");
  EXPECT_EQ(cat(), "");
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
  struct C {
    V in, want;
  } cases[] = {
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
  struct C {
    const char* auth;
    std::optional<std::string> token;
    bool want;
  } cases[] = {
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
  struct Ok {
    const char* in;
    const char* out;
  } oks[] = {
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
  struct Bad {
    std::string in;
    const char* why;
  } bads[] = {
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
  struct C {
    json rule;
    const char* host;
    uint16_t port;
    bool want;
  } cases[] = {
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
      {{{"type", "logical"}, {"mode", "and"}, {"rules", {{{"domain", "a.test"}}, {{"port", 443}}}}},
       "a.test",
       443,
       true},
      {{{"type", "logical"}, {"mode", "and"}, {"rules", {{{"domain", "a.test"}}, {{"port", 80}}}}},
       "a.test",
       443,
       false},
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

// Hostile configurations end in a ConfigError with a reason, never in an
// uncaught exception, a stack overflow or an endless read.
TEST(ConfigText, EveryDecodingFaultIsAConfigError) {
  struct Case {
    const char* text;
    const char* reason;  // nullptr: decodes
  };
  const Case cases[] = {
      {R"({"log": {"level": "info"}, "n": 1e308})", nullptr},
      {R"({"n": 1e400})", "number overflow"},
      {R"({"route": {"rules": [{"port": [-1e400]}]}})", "number overflow"},
      {"[1E+999]", "number overflow"},
      {R"({"outbounds": [)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    if (!c.reason) {
      EXPECT_NO_THROW(parse_config_text(c.text)) << c.text;
      continue;
    }
    try {
      parse_config_text(c.text);
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.text << ": " << e.what();
    }
  }
  // A rule-set source file with such a number is refused the same way.
  EXPECT_THROW(parse_rule_set_file(R"({"version": 1, "rules": [{"port": [1e400]}]})", "big", false), ConfigError);
}

namespace {
// `levels` logical rules, each wrapping the next, around one domain rule.
json nested_logical(int levels) {
  json r = {{"domain", {"deep.test"}}};
  for (int i = 0; i < levels; ++i)
    r = json{{"type", "logical"}, {"mode", "and"}, {"rules", json::array({std::move(r)})}};
  return r;
}
}  // namespace

TEST(Rules, LogicalNestingIsBounded) {
  auto ok = parse_rule(nested_logical(kMaxRuleDepth), "route.rules[0]", nullptr);
  EXPECT_TRUE(ok->match(dest("deep.test")));
  EXPECT_FALSE(ok->match(dest("shallow.test")));
  for (int levels : {kMaxRuleDepth + 1, 20000}) {
    try {
      parse_rule(nested_logical(levels), "route.rules[0]", nullptr);
      ADD_FAILURE() << levels << " levels accepted";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 128 levels"), std::string::npos) << e.what();
    }
  }
  // The same bound holds inside a rule-set's own rules.
  json set = {{"version", 1}, {"rules", json::array({nested_logical(kMaxRuleDepth + 1)})}};
  EXPECT_THROW(parse_rule_set_file(set.dump(), "deep", false), ConfigError);
  // A text nested 100,000 deep is refused before it is parsed: copying such a document
  // recurses once per level and overflows the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& text :
       {"{\"version\": 1, \"rules\": " + deep + "}", "{\"a\": \"[[[\", \"b\": " + deep + "}"}) {
    try {
      parse_config_text(text);
      ADD_FAILURE() << "deep text parsed";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos) << e.what();
    }
    EXPECT_THROW(parse_rule_set_file(text, "deep", false), ConfigError);
  }
  // Brackets inside strings, escaped quotes included, are not nesting.
  std::string quoted = "{\"k\": \"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
  EXPECT_NO_THROW(parse_config_text(quoted));
}

TEST(RuleSets, OnlyBoundedRegularFilesAreRead) {
  char tmpl[] = "/tmp/zorv-core-rs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string good = dir + "/good.json", fifo = dir + "/fifo.json", big = dir + "/big.srs";
  {
    FILE* f = std::fopen(good.c_str(), "w");
    std::fputs(R"({"version": 1, "rules": [{"domain": ["listed.test"]}]})", f);
    std::fclose(f);
  }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxRuleSetFileBytes) + 1), 0);  // sparse: no disk used
  ::close(fd);
  auto route_with = [](const std::string& path, const char* format) {
    return json{{"rule_set", {{{"tag", "local"}, {"type", "local"}, {"format", format}, {"path", path}}}}};
  };
  auto sets = load_rule_sets(route_with(good, "source"));
  ASSERT_EQ(sets.count("local"), 1u);
  EXPECT_TRUE(sets["local"]->match(dest("listed.test")));
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},  // nobody writes to it: opening must not wait
      {dir, "not a regular file"},
      {big, "larger than"},
      {dir + "/absent.srs", "no such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      load_rule_sets(route_with(c.path, "binary"));
      ADD_FAILURE() << c.path << " was read";
    } catch (const ConfigError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.reason), std::string::npos) << c.path << ": " << what;
      EXPECT_NE(what.find("\"local\""), std::string::npos) << what;
    }
  }
  for (const auto& p : {good, fifo, big}) ::unlink(p.c_str());
  ::rmdir(dir.c_str());
}

TEST(Outbounds, UnsupportedTypeNamesTypeAndTag) {
  try {
    make_outbound({{"type", "tuic"}, {"tag", "hk-2"}}, 4);
    FAIL() << "accepted";
  } catch (const OutboundFault& e) {
    std::string w = e.what();
    EXPECT_NE(w.find("tuic"), std::string::npos) << w;
    EXPECT_NE(w.find("hk-2"), std::string::npos) << w;
    EXPECT_EQ(e.tag, "hk-2");
    EXPECT_EQ(e.reason, "unsupported outbound type \"tuic\"");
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
  } lengths[] = {{"0", 0},
                 {" 42 ", 42},
                 {"", std::nullopt},
                 {"-1", std::nullopt},
                 {"4 2", std::nullopt},
                 {"0x10", std::nullopt},
                 {"99999999999999999999", std::nullopt},
                 {"18446744073709551615", std::nullopt}};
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

  auto same =
      parse_forward_request("POST http://example.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->length, 3u);
  for (const char* bad : {"POST http://example.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
                          "POST http://example.test/ HTTP/1.1\r\nContent-Length: 3x\r\n\r\n"})
    EXPECT_FALSE(parse_forward_request(bad)) << bad;
}

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

using Parser = std::function<HeadParse(std::string_view, Target&)>;

struct HeadCase {
  const char* what;
  std::string in;
  HeadParse::Status status;
  size_t consumed;    // when done
  std::string host;   // when done
  uint16_t port;      // when done
  std::string reply;  // what the client is told
};

// Every case, and every strict prefix of a case that parses: a message cut anywhere
// must ask for more, never be taken for a shorter message or refused.
void check_heads(const Parser& parse, const std::vector<HeadCase>& cases) {
  for (auto& c : cases) {
    Target t;
    HeadParse r = parse(c.in, t);
    ASSERT_EQ(r.status, c.status) << c.what << ": " << r.error;
    EXPECT_EQ(r.reply, c.reply) << c.what;
    if (c.status == HeadParse::refused) {
      EXPECT_FALSE(r.error.empty()) << c.what;
    }
    if (c.status != HeadParse::done) continue;
    EXPECT_EQ(r.consumed, c.consumed) << c.what;
    EXPECT_EQ(t.host, c.host) << c.what;
    EXPECT_EQ(t.port, c.port) << c.what;
    for (size_t n = 0; n < r.consumed; ++n) {
      Target u;
      EXPECT_EQ(parse(std::string_view(c.in).substr(0, n), u).status, HeadParse::need_more)
          << c.what << " cut at " << n;
    }
  }
}

}  // namespace

TEST(InboundHeads, Socks5Greeting) {
  auto parse = [](std::string_view in, Target&) { return parse_socks5_greeting(in); };
  check_heads(parse,
              {
                  {"no auth", bytes({5, 1, 0}), HeadParse::done, 3, "", 0, bytes({5, 0})},
                  {"no auth among others", bytes({5, 3, 2, 1, 0, 5, 1}), HeadParse::done, 5, "", 0, bytes({5, 0})},
                  {"only user/password", bytes({5, 2, 1, 2}), HeadParse::refused, 0, "", 0, bytes({5, 0xFF})},
                  {"no methods", bytes({5, 0}), HeadParse::refused, 0, "", 0, bytes({5, 0xFF})},
                  {"incomplete", bytes({5, 2, 0}), HeadParse::need_more, 0, "", 0, ""},
              });
}

TEST(InboundHeads, Socks5Request) {
  const std::string fail = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
  check_heads(
      parse_socks5_request,
      {
          {"IPv4", bytes({5, 1, 0, 1, 10, 0, 0, 7, 0x01, 0xBB}), HeadParse::done, 10, "10.0.0.7", 443, ""},
          {"IPv6, early data after it",
           bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80, 'G', 'E'}), HeadParse::done, 22,
           "::1", 80, ""},
          {"domain", bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0x1F, 0x90}), HeadParse::done, 18, "example.com",
           8080, ""},
          {"IP literal as a domain", bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + bytes({0, 80}), HeadParse::done, 16,
           "127.0.0.1", 80, ""},
          {"NUL in the domain", bytes({5, 1, 0, 3, 9}) + std::string("evil\0.com", 9) + bytes({0, 80}),
           HeadParse::refused, 0, "", 0, fail},
          {"line feed in the domain", bytes({5, 1, 0, 3, 5}) + "a\nb.c" + bytes({0, 80}), HeadParse::refused, 0, "", 0,
           fail},
          {"DEL in the domain",
           bytes({5, 1, 0, 3, 3}) +
               "a\x7f"
               "b" +
               bytes({0, 80}),
           HeadParse::refused, 0, "", 0, fail},
          {"BIND", bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), HeadParse::refused, 0, "", 0,
           bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
          {"UDP ASSOCIATE", bytes({5, 3, 0, 1}), HeadParse::refused, 0, "", 0, bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
          {"unknown address type", bytes({5, 1, 0, 9}), HeadParse::refused, 0, "", 0,
           bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
          {"wrong version", bytes({4, 1, 0, 1}), HeadParse::refused, 0, "", 0, ""},
          {"domain cut short", bytes({5, 1, 0, 3, 20}) + "short", HeadParse::need_more, 0, "", 0, ""},
      });
}

TEST(InboundHeads, Socks4Request) {
  const std::string refused = bytes({0, 0x5B, 0, 0, 0, 0, 0, 0});
  std::string long_user(256, 'u'), longer_user(257, 'u');
  check_heads(
      parse_socks4_request,
      {
          {"IPv4 with user", bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "alice" + bytes({0}), HeadParse::done, 14,
           "127.0.0.1", 80, ""},
          {"4a name", bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0}) + "example.com" + bytes({0}), HeadParse::done, 21,
           "example.com", 443, ""},
          {"user id of 256 bytes", bytes({4, 1, 0, 80, 1, 2, 3, 4}) + long_user + bytes({0}), HeadParse::done, 265,
           "1.2.3.4", 80, ""},
          {"user id of 257 bytes", bytes({4, 1, 0, 80, 1, 2, 3, 4}) + longer_user, HeadParse::refused, 0, "", 0, ""},
          {"4a name with a control character",
           bytes({4, 1, 0, 80, 0, 0, 0, 9, 0}) +
               "a\x01"
               "b.com" +
               bytes({0}),
           HeadParse::refused, 0, "", 0, refused},
          {"BIND", bytes({4, 2, 0, 80, 1, 2, 3, 4, 0}), HeadParse::refused, 0, "", 0, refused},
          {"4a name not yet ended", bytes({4, 1, 0, 80, 0, 0, 0, 9, 0}) + "exam", HeadParse::need_more, 0, "", 0, ""},
      });
}

TEST(InboundHeads, HttpProxyRequest) {
  const std::string bad = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  auto parse = [](std::string_view in, Target& t) {
    HttpProxyRequest r;
    HeadParse p = parse_http_proxy_request(in, r, 256);
    t = r.dest;
    return p;
  };
  const std::string connect = "CONNECT example.com:8443 HTTP/1.1\r\nHost: example.com:8443\r\n\r\n";
  const std::string absolute = "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\n\r\n";
  const std::string portless = "CONNECT example.com HTTP/1.1\r\n\r\n";
  check_heads(
      parse,
      {
          {"CONNECT, early data after it", connect + "\x16\x03\x01", HeadParse::done, connect.size(), "example.com",
           8443, ""},
          {"CONNECT to IPv6", "CONNECT [::1]:22 HTTP/1.1\r\n\r\n", HeadParse::done, 29, "::1", 22, ""},
          {"absolute form", absolute, HeadParse::done, absolute.size(), "example.com", 80, ""},
          {"NUL in the CONNECT host", std::string("CONNECT a\0b.com:443 HTTP/1.1\r\n\r\n", 32), HeadParse::refused, 0,
           "", 0, bad},
          {"tab in the CONNECT host", "CONNECT a\tb.com:443 HTTP/1.1\r\n\r\n", HeadParse::refused, 0, "", 0, bad},
          {"control character in the URL host",
           "GET http://a\x01"
           "b.com/ HTTP/1.1\r\n\r\n",
           HeadParse::refused, 0, "", 0, bad},
          {"NUL in the URL host", std::string("GET http://a\0b.com/ HTTP/1.1\r\n\r\n", 33), HeadParse::refused, 0, "",
           0, bad},
          {"origin form is no proxy request", "GET /index.html HTTP/1.1\r\n\r\n", HeadParse::refused, 0, "", 0, bad},
          {"no request line", "HELLO\r\n\r\n", HeadParse::refused, 0, "", 0, bad},
          {"CONNECT without a port", portless, HeadParse::done, portless.size(), "example.com", 443, ""},
          {"head beyond the limit", "GET http://example.com/ HTTP/1.1\r\nX: " + std::string(300, 'a'),
           HeadParse::refused, 0, "", 0, ""},
          {"head not yet ended", "GET http://example.com/ HTTP/1.1\r\nX: 1\r\n", HeadParse::need_more, 0, "", 0, ""},
      });
  HttpProxyRequest r;
  ASSERT_EQ(parse_http_proxy_request("GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\n\r\n", r).status,
            HeadParse::done);
  ASSERT_TRUE(r.fwd);
  EXPECT_EQ(r.fwd->head, "GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n");
  ASSERT_EQ(parse_http_proxy_request(connect, r).status, HeadParse::done);
  EXPECT_FALSE(r.fwd) << "a CONNECT after a forwarded request is no forwarded request";
}

// The coarse deadlines of the connections' time limits: each fires once, after its time,
// on its loop; one that is disarmed (even by another's fire in the same tick) never does.
TEST(Deadlines, FireOnceAfterTheirTimeUnlessDisarmed) {
  asio::io_context ctx(1);
  auto ex = ctx.get_executor();
  struct Probe {
    int fired = 0;
    int64_t at = 0;
    Deadline* victim = nullptr;  // disarmed by this one's fire
  } a, b, c, later, dropped;
  auto fire = [](void* p) {
    auto* pr = static_cast<Probe*>(p);
    ++pr->fired;
    pr->at = now_ms();
    if (pr->victim) pr->victim->disarm();
  };
  Deadline da, db, dc, dlater, ddropped;
  int64_t t0 = now_ms();
  da.arm(ex, std::chrono::milliseconds(300), fire, &a);
  db.arm(ex, std::chrono::milliseconds(0), fire, &b);
  dc.arm(ex, std::chrono::milliseconds(0), fire, &c);
  b.victim = &dc;
  c.victim = &db;  // whichever of the two fires first disarms the other
  dlater.arm(ex, std::chrono::seconds(60), fire, &later);
  ddropped.arm(ex, std::chrono::milliseconds(0), fire, &dropped);
  ddropped.disarm();
  ctx.run_for(std::chrono::milliseconds(2600));
  EXPECT_EQ(a.fired, 1);
  EXPECT_GE(a.at - t0, 300);
  EXPECT_EQ(b.fired + c.fired, 1);
  EXPECT_EQ(later.fired, 0);
  EXPECT_TRUE(dlater.armed());
  EXPECT_EQ(dropped.fired, 0);
  EXPECT_FALSE(da.armed());
  // Re-armed from its own fire, a deadline fires again: the relay's half-close watch.
  struct Again {
    Deadline d;
    asio::any_io_executor ex;
    int fired = 0;
  } again{{}, ex, 0};
  again.d.arm(
      ex, std::chrono::milliseconds(0),
      [](void* p) {
        auto* g = static_cast<Again*>(p);
        if (++g->fired < 2)
          g->d.arm(
              g->ex, std::chrono::milliseconds(0), +[](void* q) { ++static_cast<Again*>(q)->fired; }, g);
      },
      &again);
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(2600));
  EXPECT_EQ(again.fired, 2);
}

// A connect that gets no answer (a listener whose queue is full drops the SYN) fails as
// "i/o timeout" once connect_timeout has passed, on the coarse deadline of long limits.
TEST(TcpConnect, UnansweredConnectTimesOut) {
  asio::io_context ctx(1);
  tcp::acceptor full(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  uint16_t port = full.local_endpoint().port();
  // Fill the accept queue; nothing accepts.
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 8; ++i) {
    fillers.emplace_back(ctx);
    fillers.back().open(tcp::v4());
    fillers.back().non_blocking(true);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    (void)::connect(fillers.back().native_handle(), ep.data(), static_cast<socklen_t>(ep.size()));  // no waiting
  }
  std::string error;
  int64_t took = 0;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        int64_t t0 = now_ms();
        try {
          co_await tcp_connect(Target::make("127.0.0.1", port), std::chrono::seconds(5));
          error = "connected";
        } catch (const std::exception& e) {
          error = e.what();
        }
        took = now_ms() - t0;
      },
      asio::detached);
  ctx.run_for(std::chrono::seconds(9));
  EXPECT_NE(error.find("i/o timeout"), std::string::npos) << error;
  EXPECT_GE(took, 5000);
  EXPECT_LT(took, 7500);
}

// Dialed sockets come out non-blocking and closed on exec without asking the kernel
// again; accepted ones, closed without a separate epoll removal, leave no registration
// behind: the next sockets reuse their descriptor numbers and still see every event.
TEST(TcpConnect, DialedAndAcceptedSocketsWorkAcrossDescriptorReuse) {
  asio::io_context ctx(1);
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  std::vector<std::pair<int, int>> fds;
  std::string failure;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        try {
          for (int round = 0; round < 3; ++round) {
            // Five seconds or more: the connect that polls first (the other waits through Asio).
            for (auto timeout : {std::chrono::milliseconds(10000), std::chrono::milliseconds(2000)}) {
              tcp::socket dialed = co_await tcp_connect(Target::make("127.0.0.1", port), timeout);
              tcp::socket served = co_await acc.async_accept(use_aw);
              own_descriptor(served);
              int fl = ::fcntl(dialed.native_handle(), F_GETFL), fd = ::fcntl(dialed.native_handle(), F_GETFD);
              EXPECT_TRUE(fl & O_NONBLOCK);
              EXPECT_TRUE(dialed.native_non_blocking());
              if (timeout.count() == 10000) {
                EXPECT_TRUE(fd & FD_CLOEXEC);
              }
              fds.emplace_back(dialed.native_handle(), served.native_handle());
              // Both ways, each reader waiting in the event loop before the bytes come.
              for (int dir = 0; dir < 2; ++dir) {
                tcp::socket& from = dir ? served : dialed;
                tcp::socket& to = dir ? dialed : served;
                char got[5] = {};
                asio::steady_timer later(ctx, std::chrono::milliseconds(20));
                later.async_wait([&](std::error_code) { asio::write(from, asio::buffer("ping", 4)); });
                co_await asio::async_read(to, asio::buffer(got, 4), use_aw);
                EXPECT_STREQ(got, "ping") << "round " << round << " dir " << dir;
              }
              dialed.close();
              char b;
              auto [ec, n] = co_await served.async_read_some(asio::buffer(&b, 1), as_tuple_aw);
              EXPECT_EQ(ec, asio::error::eof);
              EXPECT_EQ(n, 0u);
              served.close();
            }
          }
        } catch (const std::exception& e) {
          failure = e.what();
        }
      },
      asio::detached);
  ctx.run_for(std::chrono::seconds(20));
  EXPECT_EQ(failure, "");
  ASSERT_EQ(fds.size(), 6u);
  for (size_t i = 1; i < fds.size(); ++i) {
    EXPECT_EQ(fds[i].first, fds[0].first) << i;  // the same numbers again and again
    EXPECT_EQ(fds[i].second, fds[0].second) << i;
  }
}

// The inbound's accept: each connection arrives non-blocking and closed on exec, with its
// peer's address, whether it came while the accept waited or queued before it (a burst is
// taken in full); a wait ends with operation_aborted when the listener closes. The reads
// after it take the socket at once when bytes wait, wait for them otherwise, and see the end.
TEST(TcpConnect, AcceptedConnectionsAreNonBlockingCloseOnExecAndComeInBursts) {
  asio::io_context ctx(1);
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto ep = acc.local_endpoint();
  std::string failure;
  std::error_code last;
  int served_count = 0;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        try {
          auto check = [&](tcp::socket& s, tcp::socket& client, const tcp::endpoint& peer) {
            EXPECT_TRUE(::fcntl(s.native_handle(), F_GETFL) & O_NONBLOCK);
            EXPECT_TRUE(::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC);
            EXPECT_TRUE(s.native_non_blocking());
            EXPECT_EQ(peer, client.local_endpoint());
            EXPECT_EQ(s.remote_endpoint(), client.local_endpoint());
          };
          // Nothing queued: the accept waits for the connection.
          tcp::socket late(ctx);
          asio::steady_timer t(ctx, std::chrono::milliseconds(30));
          t.async_wait([&](std::error_code) {
            late.connect(ep);
            asio::write(late, asio::buffer("hello", 5));
          });
          {
            tcp::socket s(ctx);
            tcp::endpoint peer;
            EXPECT_FALSE(co_await accept_connection(acc, s, peer));
            check(s, late, peer);
            TcpStream st(std::move(s));
            char got[16] = {};
            size_t n = 0;
            while (n < 5) n += co_await st.read(asio::buffer(got + n, sizeof got - n));
            EXPECT_EQ(std::string(got, n), "hello");
            // Nothing waits now: the read waits in the loop for the next bytes.
            asio::steady_timer t2(ctx, std::chrono::milliseconds(20));
            t2.async_wait([&](std::error_code) { asio::write(late, asio::buffer("again", 5)); });
            n = co_await st.read(asio::buffer(got, sizeof got));
            EXPECT_EQ(std::string(got, n), "again");
            co_await st.write(asio::buffer("back", 4));
            char b4[4];
            asio::read(late, asio::buffer(b4));
            EXPECT_EQ(std::string(b4, 4), "back");
            late.shutdown(tcp::socket::shutdown_send);
            EXPECT_EQ(co_await st.read(asio::buffer(got, sizeof got)), 0u);
            ++served_count;
          }
          // A burst queued before the accept: every one is taken without a wait.
          std::vector<tcp::socket> clients;
          for (int i = 0; i < 5; ++i) {
            clients.emplace_back(ctx);
            clients.back().connect(ep);
            asio::write(clients.back(), asio::buffer(std::string(1, char('a' + i))));
          }
          for (int i = 0; i < 5; ++i) {
            tcp::socket s(ctx);
            tcp::endpoint peer;
            EXPECT_FALSE(co_await accept_connection(acc, s, peer));
            auto it = std::find_if(clients.begin(), clients.end(),
                                   [&](tcp::socket& c) { return c.local_endpoint() == peer; });
            EXPECT_NE(it, clients.end()) << i;
            if (it == clients.end()) continue;
            check(s, *it, peer);
            TcpStream st(std::move(s));
            char c = 0;
            EXPECT_EQ(co_await st.read(asio::buffer(&c, 1)), 1u);
            EXPECT_EQ(c, char('a' + (it - clients.begin())));
            ++served_count;
          }
          // The listener closes under a waiting accept.
          asio::steady_timer t3(ctx, std::chrono::milliseconds(20));
          t3.async_wait([&](std::error_code) { acc.close(); });
          tcp::socket s(ctx);
          tcp::endpoint peer;
          last = co_await accept_connection(acc, s, peer);
          EXPECT_FALSE(s.is_open());
        } catch (const std::exception& e) {
          failure = e.what();
        }
      },
      asio::detached);
  ctx.run_for(std::chrono::seconds(10));
  EXPECT_EQ(failure, "");
  EXPECT_EQ(served_count, 6);
  EXPECT_EQ(last, asio::error::operation_aborted);
}

// Addresses read from SOCKS requests are made without a trip through text; the result
// must be what parsing their text gives.
TEST(Util, TargetFromAddressMatchesTargetFromText) {
  for (const char* text : {"0.0.0.0", "1.2.3.4", "10.0.0.255", "100.10.1.0", "255.255.255.255", "9.99.199.209", "::1",
                           "2001:db8::1", "::ffff:1.2.3.4", "fe80::1:2"}) {
    auto a = asio::ip::make_address(text);
    Target want = Target::make(text, 8080), got = Target::from_ip(a, 8080);
    EXPECT_EQ(got.host, want.host) << text;
    EXPECT_EQ(got.to_string(), want.to_string()) << text;
    EXPECT_EQ(got.ip, want.ip) << text;
    EXPECT_EQ(got.port, 8080);
  }
}

// Salts come from a pool refilled a page at a time: across refills every one is new.
TEST(ShadowsocksKeys, SaltsAreFreshAcrossPoolRefills) {
  std::set<std::string> seen;
  std::string zero(32, '\0');
  for (int i = 0; i < 400; ++i) {  // 12.8 KiB: three refills
    std::string s(32, '\0');
    ss_salt(reinterpret_cast<uint8_t*>(s.data()), s.size());
    EXPECT_NE(s, zero);
    EXPECT_TRUE(seen.insert(s).second) << "salt " << i << " repeats";
  }
  std::string odd(4099, '\0');  // longer than the pool itself
  ss_salt(reinterpret_cast<uint8_t*>(odd.data()), odd.size());
  EXPECT_NE(odd.substr(4000), std::string(99, '\0'));
}

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace {

// A connected pair on loopback: the client side as the core's stream, the server side raw.
struct SocketPair {
  asio::io_context ctx{1};
  tcp::acceptor acc{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket server{ctx};
  uint16_t port() const { return acc.local_endpoint().port(); }
  // Sends all of `bytes` and returns once the peer has acknowledged every one, so they sit
  // in its receive queue.
  void send_all(std::string_view bytes) {
    asio::write(server, asio::buffer(bytes));
    int queued = 1;
    while (::ioctl(server.native_handle(), SIOCOUTQ, &queued) == 0 && queued > 0) ::usleep(1000);
  }
  // Runs one coroutine of the test to its end (timers it leaves armed stay pending).
  template <typename F>
  void run(F f) {
    std::exception_ptr err;
    bool done = false;
    ctx.restart();  // a context that ran out of work stays stopped until then
    asio::co_spawn(ctx, f, [&](std::exception_ptr e) { err = e, done = true; });
    while (!done && ctx.run_one() > 0) {
    }
    ASSERT_TRUE(done);
    if (err) std::rethrow_exception(err);
  }
};

}  // namespace

// read_now hands over what the socket holds without waiting, and leaves the end of the
// stream and a reset to the next read, which must still report them.
TEST(TcpStreamReadNow, BytesAtHandEndAndReset) {
  enum End { fin, rst };
  for (End end : {fin, rst}) {
    SocketPair sp;
    tcp::socket c(sp.ctx);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sp.port()));
    sp.acc.accept(sp.server);
    TcpStream client(std::move(c));
    std::string sent(3000, 'a');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    sp.send_all(sent);
    std::string got(5000, '\0');
    sp.run([&]() -> awaitable<void> {
      EXPECT_EQ(co_await client.read(asio::buffer(got.data(), 1000)), 1000u);  // filled: more may wait
      co_return;
    });
    auto more = client.read_now(asio::buffer(got.data() + 1000, 4000));
    ASSERT_TRUE(more.has_value()) << (end == fin ? "fin" : "rst");
    EXPECT_EQ(*more, 2000u);
    EXPECT_EQ(got.substr(0, 3000), sent);
    EXPECT_FALSE(client.read_now(asio::buffer(got.data(), 4000)).has_value());  // drained

    // Refill so that read_now goes to the socket again, then end the stream.
    sp.send_all(std::string_view(sent).substr(0, 1000));
    sp.run([&]() -> awaitable<void> {
      EXPECT_EQ(co_await client.read(asio::buffer(got.data(), 1000)), 1000u);
      co_return;
    });
    if (end == rst) sp.server.set_option(asio::socket_base::linger(true, 0));
    sp.server.close();
    pollfd p{client.socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, -1), 1);
    EXPECT_FALSE(client.read_now(asio::buffer(got.data(), 4000)).has_value());
    std::string outcome;
    sp.run([&]() -> awaitable<void> {
      try {
        size_t n = co_await client.read(asio::buffer(got.data(), 4000));
        outcome = n == 0 ? "end" : "bytes";
      } catch (const std::system_error& e) {
        outcome = e.code() == asio::error::connection_reset ? "reset" : e.what();
      }
    });
    EXPECT_EQ(outcome, end == fin ? "end" : "reset");
  }
}

// After a bulk transfer's read, waiting for the next bytes asks the socket first: what is
// already there (bytes, the end, a reset) ends the wait at once, within the coroutine's own
// step of the event loop, and the next read reports it; an empty socket is still waited on
// until bytes come. After a small read the wait goes through the event loop, as before.
TEST(TcpStreamWaitReadable, AfterABulkReadWhatIsThereEndsTheWaitAtOnce) {
  enum Then { bytes, later, fin, rst, small_then_bytes };
  for (Then then : {bytes, later, fin, rst, small_then_bytes}) {
    SCOPED_TRACE(then);
    SocketPair sp;
    tcp::socket c(sp.ctx);
    c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sp.port()));
    sp.acc.accept(sp.server);
    TcpStream client(std::move(c));
    size_t first = then == small_then_bytes ? 1000 : 2 * kBulkRead;
    std::string sent(first, 'b');
    sp.send_all(sent);
    std::string got(4 * kBulkRead, '\0');
    sp.run([&]() -> awaitable<void> {
      // Less than the buffer: the socket was drained.
      EXPECT_EQ(co_await client.read(asio::buffer(got.data(), got.size())), first);
    });
    if (then == bytes || then == small_then_bytes) sp.send_all("next bytes");
    if (then == fin) sp.server.shutdown(tcp::socket::shutdown_send);
    if (then == rst) {
      sp.server.set_option(asio::socket_base::linger(true, 0));
      sp.server.close();
    }
    if (then == fin || then == rst) {
      pollfd p{client.socket().native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
    }
    bool waited = false;
    std::exception_ptr err;
    sp.ctx.restart();
    asio::co_spawn(
        sp.ctx,
        [&]() -> awaitable<void> {
          co_await client.wait_readable();
          waited = true;
        },
        [&](std::exception_ptr e) { err = e; });
    ASSERT_EQ(sp.ctx.run_one(), 1u);  // the coroutine's first step
    if (then == later) {
      sp.ctx.poll();
      EXPECT_FALSE(waited) << "an empty socket must be waited on";
      sp.send_all("next bytes");
    } else if (then != small_then_bytes) {
      EXPECT_TRUE(waited) << "what is there ends the wait without a round of the event loop";
    }
    while (!waited && sp.ctx.run_one() > 0) {
    }
    ASSERT_TRUE(waited);
    ASSERT_FALSE(err);
    std::string outcome;
    sp.run([&]() -> awaitable<void> {
      try {
        size_t n = co_await client.read(asio::buffer(got.data(), got.size()));
        outcome = got.substr(0, n);
        if (n == 0) outcome = "end";
      } catch (const std::system_error& e) {
        outcome = e.code() == asio::error::connection_reset ? "reset" : e.what();
      }
    });
    EXPECT_EQ(outcome, then == fin ? "end" : then == rst ? "reset" : "next bytes");
  }
}

// Once a read has found a socket empty (or it was just dialed), the wait for its next bytes
// is queued in the event loop without re-arming the descriptor. Whatever comes then (bytes,
// the end, a reset) must still end the wait, and so must the relay's cancellation; an end
// that came with the last bytes (a short read leaves it behind them) must end it at once.
TEST(TcpStreamWaitReadable, AQueuedWaitEndsOnWhatComesAndOnCancellation) {
  enum Case { later_bytes, later_fin, later_rst, cancelled, byte_then_end, dialed_server_first };
  for (Case k : {later_bytes, later_fin, later_rst, cancelled, byte_then_end, dialed_server_first}) {
    SCOPED_TRACE(k);
    SocketPair sp;
    std::optional<TcpStream> client;
    if (k == dialed_server_first) {
      sp.run([&]() -> awaitable<void> {
        client.emplace(co_await tcp_connect(Target::make("127.0.0.1", sp.port()), std::chrono::seconds(5)));
      });
      sp.acc.accept(sp.server);
    } else {
      tcp::socket c(sp.ctx);
      c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sp.port()));
      sp.acc.accept(sp.server);
      client.emplace(std::move(c));
    }
    std::string got(4096, '\0');
    if (k == byte_then_end) {
      sp.send_all("x");
      sp.server.shutdown(tcp::socket::shutdown_send);
      pollfd p{client->socket().native_handle(), POLLIN | POLLRDHUP, 0};
      while (::poll(&p, 1, 5000) == 1 && !(p.revents & POLLRDHUP)) ::usleep(1000);
      sp.run([&]() -> awaitable<void> { EXPECT_EQ(co_await client->read(asio::buffer(got.data(), 100)), 1u); });
    } else if (k != dialed_server_first) {
      // A read that fills its buffer, then one that finds the socket empty.
      sp.send_all(std::string(100, 'a'));
      sp.run([&]() -> awaitable<void> { EXPECT_EQ(co_await client->read(asio::buffer(got.data(), 100)), 100u); });
      EXPECT_FALSE(client->read_now(asio::buffer(got.data(), 100)).has_value());
    }
    bool waited = false;
    asio::cancellation_signal stop;
    sp.ctx.restart();
    asio::co_spawn(
        sp.ctx,
        [&]() -> awaitable<void> {
          co_await client->wait_readable();
          waited = true;
        },
        asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { waited = true; }));
    sp.ctx.poll();
    if (k == byte_then_end) {
      EXPECT_TRUE(waited) << "the end behind the last byte is there already";
    } else {
      EXPECT_FALSE(waited) << "an empty socket must be waited on";
      if (k == later_bytes || k == dialed_server_first) sp.send_all("next bytes");
      if (k == later_fin) sp.server.shutdown(tcp::socket::shutdown_send);
      if (k == later_rst) {
        sp.server.set_option(asio::socket_base::linger(true, 0));
        sp.server.close();
      }
      if (k == cancelled) stop.emit(asio::cancellation_type::terminal);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!waited && std::chrono::steady_clock::now() < until) sp.ctx.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(waited) << "the wait never ended";
    if (k == cancelled) continue;
    std::string outcome;
    sp.run([&]() -> awaitable<void> {
      try {
        size_t n = co_await client->read(asio::buffer(got.data(), got.size()));
        outcome = n == 0 ? "end" : got.substr(0, n);
      } catch (const std::system_error& e) {
        outcome = e.code() == asio::error::connection_reset ? "reset" : e.what();
      }
    });
    EXPECT_EQ(outcome, k == later_fin || k == byte_then_end ? "end" : k == later_rst ? "reset" : "next bytes");
  }
}

// What reads of `bufsize` took from a stream until `total` bytes had come: the bytes, each
// read's size, and the size each would have had if it filled the buffer (the first less by
// `first_short`, bytes the stream itself consumes).
struct Reads {
  std::string got;
  std::vector<size_t> sizes, full;
};
static Reads read_all(SocketPair& sp, Stream& s, size_t bufsize, size_t total, size_t first_short = 0) {
  Reads r;
  sp.run([&]() -> awaitable<void> {
    std::string buf(bufsize, '\0');
    while (r.got.size() < total) {
      r.full.push_back(std::min(bufsize - (r.sizes.empty() ? first_short : 0), total - r.got.size()));
      size_t n = co_await s.read(asio::buffer(buf.data(), buf.size()));
      if (n == 0) break;
      r.sizes.push_back(n);
      r.got.append(buf.data(), n);
    }
  });
  return r;
}

// A shadowsocks read hands over every whole chunk at hand, straight into the caller's
// buffer, a chunk that overruns it in parts, and what the socket holds beyond the first
// socket read as well: each read returns as much as the buffer takes.
TEST(ShadowsocksStream, ReadsFillTheBufferFromEveryChunkAtHand) {
  const SsMethod* m = SsMethod::find("chacha20-ietf-poly1305");
  auto key = ss_password_key("pw", m->key_len);
  // More ciphertext than the stream's first socket read takes.
  const size_t sizes[] = {5000, 16383, 16383, 3000, 1};
  std::string plain;
  for (size_t s : sizes)
    for (size_t i = 0; i < s; ++i) plain += static_cast<char>((plain.size() * 7 + 3) & 0xFF);
  for (size_t bufsize : {size_t(256 * 1024), size_t(10000), size_t(4096)}) {
    SocketPair sp;
    auto ob = make_outbound({{"type", "shadowsocks"},
                             {"tag", "ss"},
                             {"server", "127.0.0.1"},
                             {"server_port", sp.port()},
                             {"method", m->name},
                             {"password", "pw"}},
                            0);
    StreamPtr s;
    sp.run([&]() -> awaitable<void> {
      s = co_await ob->dial(Target::make("example.com", 80));
      co_await s->write(asio::buffer("GET", 3));  // sends the salt and the address
    });
    sp.acc.accept(sp.server);
    std::string wire(m->salt_len, '\0');
    ss_salt(reinterpret_cast<uint8_t*>(wire.data()), wire.size());
    std::vector<uint8_t> subkey(key.size());
    ss_subkey(key, reinterpret_cast<const uint8_t*>(wire.data()), m->salt_len, subkey.data());
    SsAead enc(*m, subkey, true);
    size_t at = 0;
    for (size_t n : sizes) {
      uint8_t l[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      std::string c(2 + n + 2 * SsAead::kTag, '\0');
      auto* o = reinterpret_cast<uint8_t*>(c.data());
      enc.seal(l, 2, o);
      enc.seal(reinterpret_cast<const uint8_t*>(plain.data() + at), n, o + 2 + SsAead::kTag);
      wire += c;
      at += n;
    }
    sp.send_all(wire);
    Reads r = read_all(sp, *s, bufsize, plain.size());
    EXPECT_EQ(r.got, plain) << bufsize;
    EXPECT_EQ(r.sizes, r.full) << bufsize;
  }
}

// A websocket read fills the caller's buffer from every frame at hand, also when the last
// read left part of a frame's payload over: servers send small frames (2 KiB and less),
// and short reads would make the relay send a download in pieces that small. The last
// bytes still come without waiting for more.
TEST(WsStream, ReadsFillTheBufferFromEveryFrameAtHand) {
  const size_t frames[] = {2048, 2048, 700, 2048, 2048, 2048, 2048, 2048, 1, 2048, 3000, 2048, 2048, 5};
  std::string plain;
  for (size_t f : frames)
    for (size_t i = 0; i < f; ++i) plain += static_cast<char>((plain.size() * 13 + 1) & 0xFF);
  for (size_t bufsize : {size_t(4096), size_t(8192), size_t(1000)}) {
    SocketPair sp;
    auto ob = make_outbound({{"type", "vless"},
                             {"tag", "v"},
                             {"server", "127.0.0.1"},
                             {"server_port", sp.port()},
                             {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                             {"transport", {{"type", "ws"}, {"path", "/b"}}}},
                            0);
    // The server: the upgrade answer, the vless answer and every frame in one send.
    std::thread server([&] {
      sp.acc.accept(sp.server);
      std::string req;
      char c;
      while (req.find("\r\n\r\n") == std::string::npos && asio::read(sp.server, asio::buffer(&c, 1)) == 1) req += c;
      auto k = req.find("Sec-WebSocket-Key: ");
      std::string key = req.substr(k + 19, req.find("\r\n", k) - k - 19);
      std::string wire = cat("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n",
                             "Sec-WebSocket-Accept: ", ws_accept_for(key), "\r\n\r\n");
      ws_put_head(wire, 2, 2, nullptr);
      wire += std::string("\0\0", 2);  // vless: version 0, no add-ons
      size_t at = 0;
      for (size_t f : frames) {
        ws_put_head(wire, 2, f, nullptr);
        wire += plain.substr(at, f);
        at += f;
      }
      sp.send_all(wire);
    });
    StreamPtr s;
    sp.run([&]() -> awaitable<void> { s = co_await ob->dial(Target::make("example.com", 80)); });
    server.join();
    // The vless answer's two bytes come out of the first read.
    Reads r = read_all(sp, *s, bufsize, plain.size(), 2);
    EXPECT_EQ(r.got, plain) << bufsize;
    EXPECT_EQ(r.sizes, r.full) << bufsize;
  }
}

// The region that keeps pooled per-socket state apart from the heap: slots are aligned,
// distinct and reused, a full region says so, and foreign pointers are left to free().
TEST(SlotRegion, HandsOutDistinctAlignedSlotsReusesThemAndSaysWhenFull) {
  zc::SlotRegion r(168, 4);
  EXPECT_EQ(r.slot_size(), 176u);
  std::set<void*> got;
  for (int i = 0; i < 4; ++i) {
    void* p = r.take();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    EXPECT_TRUE(r.owns(p));
    std::memset(p, 0xAB, 168);  // the whole slot is usable
    got.insert(p);
  }
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(r.take(), nullptr);  // full: the caller goes to the heap
  int on_stack = 0;
  void* heap = std::malloc(168);
  EXPECT_FALSE(r.give(&on_stack));
  EXPECT_FALSE(r.give(heap));
  std::free(heap);
  void* back = *got.begin();
  EXPECT_TRUE(r.give(back));
  EXPECT_EQ(r.take(), back);
}

TEST(SlotRegion, ThreadsNeverShareASlot) {
  zc::SlotRegion r(64, 4096);
  std::atomic<bool> clash{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      std::vector<uint64_t*> mine;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 64; ++i) {
          auto* p = static_cast<uint64_t*>(r.take());
          if (!p) continue;
          *p = static_cast<uint64_t>(t);
          mine.push_back(p);
        }
        for (auto* p : mine) {
          if (*p != static_cast<uint64_t>(t)) clash = true;
          r.give(p);
        }
        mine.clear();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(clash);
}
