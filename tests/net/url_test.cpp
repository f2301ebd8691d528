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

TEST(Url, FormEncoding) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_decode("a=1&b=%20+x&&c"), (Pairs{{"a", "1"}, {"b", "  x"}, {"c", ""}}));
  EXPECT_EQ(form_encode({{"a b", "&="}, {"k", "~*"}}), "a+b=%26%3D&k=%7E*");
  const Pairs round{{"ключ", "значение / 1+1"}, {"", "x"}};
  EXPECT_EQ(form_decode(form_encode(round)), round);
}
