#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/manifest.h"
#include "shell/serve.h"

using namespace zorv::shell;

namespace {

std::string br(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(n, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                                    &n, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x07');

struct Fixture {
  std::string page = br("<!doctype html><title>ZorvVpn</title>");
  std::string js = br("console.log(1)");
  std::string css = br("body{}");
  std::string png = br(kPng);
  std::string svg = br("<svg/>");
  std::string docs = br("<p>docs</p>");
  std::string broken = "not brotli at all";
  std::string weird = br("plain words");
  AssetServer server{{{"/index.html", page},
                      {"/assets/a.js", js},
                      {"/assets/a.css", css},
                      {"/assets/p.png", png},
                      {"/brand/ufo.svg", svg},
                      {"/docs/index.html", docs},
                      {"/bad.js", broken},
                      {"/x.weird", weird},
                      {"/中文.css", css}},
                     std::string(kContentSecurityPolicy),
                     {"'sha256-abc='"}};
};

}  // namespace

TEST(Serve, PathsFallbacksAndMediaTypes) {
  Fixture f;
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/login/", "/index.html", "text/html"},
      {"/assets/a.js", "/assets/a.js", "text/javascript"},
      {"/assets/a.css", "/assets/a.css", "text/css"},
      {"/assets/p.png", "/assets/p.png", "image/png"},
      {"/brand/ufo.svg", "/brand/ufo.svg", "image/svg+xml"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/bad.js", "/index.html", "text/html"},  // does not decompress: absent
      {"/x.weird", "/x.weird", "text/html"},    // unknown extension
      {"/%E4%B8%AD%E6%96%87.css", "/中文.css", "text/css"},
      {"/assets/a.js?v=1", "/assets/a.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto s = f.server.serve(c.path);
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->key, c.key) << c.path;
    EXPECT_EQ(s->content_type, c.type) << c.path;
  }
  EXPECT_EQ(f.server.serve("/assets/p.png")->body, kPng);
}

TEST(Serve, HtmlAnswersCarryThePolicyWithTheScriptHash) {
  Fixture f;
  auto page = f.server.serve("/");
  ASSERT_TRUE(page && page->csp);
  EXPECT_EQ(*page->csp,
            "default-src 'self'; script-src 'self' 'sha256-abc='; style-src 'self' 'unsafe-inline'; connect-src "
            "'self' http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; img-src 'self' data: "
            "https:; font-src 'self' data:; frame-src 'self' https:");
  EXPECT_FALSE(f.server.serve("/assets/a.css")->csp);
  EXPECT_EQ(kContentSecurityPolicy.size(), 240u);
}

TEST(Serve, WithoutAPageNothingIsServedForUnknownPaths) {
  const std::string css = br("x");
  AssetServer s({{"/a.css", css}}, "default-src 'self'", {});
  EXPECT_FALSE(s.serve("/nope"));
  EXPECT_TRUE(s.serve("/a.css"));
}

TEST(Serve, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_utf8("a%20b"), "a b");
  EXPECT_EQ(percent_decode_utf8("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_utf8("%zz%4"), "%zz%4");
}
