// The URL slice the client needs (moved here with the transport): the parts
// of an absolute http(s) URL as the URL Standard serialises them, and the
// form encoding of queries.
#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace zorv::net::url;

TEST(Url, AbsoluteHttpUrls) {
  struct Case {
    const char* in;
    std::optional<std::string> host, path, query;
  } cases[] = {
      {"HTTPS://Example.COM/a/./b/../c?x=1#f", "example.com", "/a/c", "x=1"},
      {"http://h", "h", "/", std::nullopt},
      {"  http://h/ a\t\n", "h", "/%20a", std::nullopt},
      {"http://u:p@h:00080/%2e%2E/x", "h", "/x", std::nullopt},
      {"https:\\\\h\\a\\b", "h", "/a/b", std::nullopt},
      {"http://[::1]:8080/", "[::1]", "/", std::nullopt},
      {"ftp://h/", std::nullopt, std::nullopt, std::nullopt},
      {"http://h:65536/", std::nullopt, std::nullopt, std::nullopt},
      {"http://:80/", std::nullopt, std::nullopt, std::nullopt},
      {"http://a b/", std::nullopt, std::nullopt, std::nullopt},
      {"/relative", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse_http(c.in);
    ASSERT_EQ(p.has_value(), c.host.has_value()) << c.in;
    if (!p) continue;
    EXPECT_EQ(p->host, *c.host) << c.in;
    EXPECT_EQ(p->path, *c.path) << c.in;
    EXPECT_EQ(p->query, c.query) << c.in;
  }
}

// Hosts as the URL Standard's host parser has them (cases from its tests):
// a host ending in a number is an IPv4 address in any of its number forms or
// no host at all, percent-escapes are decoded before the check, Unicode goes
// through IDNA, IPv6 is serialised in its shortest form.
TEST(Url, HostParser) {
  struct Case {
    const char* in;
    std::optional<std::string> host;  // none: refused
  } cases[] = {
      {"https://1.2.3.999", std::nullopt},
      {"https://999999999999", std::nullopt},
      {"https://ex%41mple.com", "example.com"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://192.0x00A80001", "192.168.0.1"},
      {"http://0300.0250.0.1", "192.168.0.1"},
      {"http://%30%78%63%30%2e%30%32%35%30.01", "192.168.0.1"},
      {"http://4294967295", "255.255.255.255"},
      {"http://4294967296", std::nullopt},
      {"http://1.2.3.4.", "1.2.3.4"},
      {"http://1.2.3.4.5", std::nullopt},
      {"http://256.0.0.1", std::nullopt},
      {"http://1.2.3.09", std::nullopt},
      {"http://foo.09", std::nullopt},
      {"http://foo.0x4", std::nullopt},
      {"http://foo.bar.1e", "foo.bar.1e"},
      {"http://1.2.3.4x", "1.2.3.4x"},
      {"http://example.com.", "example.com."},
      {"http://%zz%66%a.com", std::nullopt},
      {"http://%25", std::nullopt},
      {"http://ex%00mple.com", std::nullopt},
      {"http://a%20b", std::nullopt},
      {"http://\xEF\xBC\xA7\xEF\xBC\xAF.com", "go.com"},
      {"http://fa\xC3\x9F.ExAmPlE/", "xn--fa-hia.example"},
      {"http://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95", "xn--fsqu00a.xn--0zwm56d"},
      {"http://\xFF.com", std::nullopt},
      {"http://[0:0::1]", "[::1]"},
      {"http://[::127.0.0.1]", "[::7f00:1]"},
      {"http://[1:0::]", "[1::]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[::1:2::]", std::nullopt},
      {"http://[1:2:3:4:5:6:7:8:9]", std::nullopt},
      {"http://[::1.2.3.]", std::nullopt},
      {"http://[example.com]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse_http(c.in);
    ASSERT_EQ(p.has_value(), c.host.has_value()) << c.in;
    if (p) {
      EXPECT_EQ(p->host, *c.host) << c.in;
    }
  }
}

// Where the shell may send the browser and which endpoints a pushed download
// base may add: the parser's reading of the host, not a look at its letters.
TEST(Url, HttpsWithHost) {
  for (const char* good : {"https://a.example", "https://a.example:8443/x", "https://[::1]:1/", "https://u@h",
                           "HTTPS://a.example", "https://ex%41mple.com/", "https://0x7f.1/"})
    EXPECT_TRUE(is_https_with_host(good)) << good;
  for (const char* bad : {"https://", "http://a", "https://:80", "https://a:99999", "https://a b", "ftp://x",
                          "https://1.2.3.999", "https://1.2.3.4.5", "https://a%2Fb", "https://[::1", "https://a<b"})
    EXPECT_FALSE(is_https_with_host(bad)) << bad;
}

TEST(Url, FormEncoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_decode("a=1&b=%20+x&&c"), (Pairs{{"a", "1"}, {"b", "  x"}, {"c", ""}}));
  EXPECT_EQ(form_encode({{"a b", "&="}, {"k", "~*"}}), "a+b=%26%3D&k=%7E*");
  const Pairs round{{"ключ", "значение / 1+1"}, {"", "x"}};
  EXPECT_EQ(form_decode(form_encode(round)), round);
}
