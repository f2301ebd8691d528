#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/assets.h"
#include "shell/manifest.h"
#include "shell/serve.h"

using namespace zorv::shell;

namespace {
std::string sha256_b64(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, d, sizeof d);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

AssetServer real_server() {
  std::vector<AssetRef> t;
  for (const auto& e : zorv::assets::table()) t.push_back({e.key, e.brotli});
  std::vector<std::string> h;
  for (auto x : zorv::assets::global_script_hashes()) h.emplace_back(x);
  return AssetServer(t, std::string(kContentSecurityPolicy), h);
}
}  // namespace

TEST(EmbeddedTable, HoldsEveryFileOfTheBuildByteForByte) {
  namespace fs = std::filesystem;
  const fs::path dist = ZORV_WEB_DIST;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_regular_file()) files.push_back("/" + e.path().lexically_relative(dist).generic_string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> keys;
  for (const auto& e : zorv::assets::table()) keys.emplace_back(e.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, files);
  for (const auto& e : zorv::assets::table()) {
    std::ifstream in(dist / fs::path(std::string(e.key.substr(1))), std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto body = brotli_decode(e.brotli);
    ASSERT_TRUE(body) << e.key;
    EXPECT_TRUE(*body == want) << e.key;
  }
}

TEST(EmbeddedTable, FixedEntriesServedByTheRules) {
  std::vector<std::string> keys;
  for (const auto& e : zorv::assets::table()) keys.emplace_back(e.key);
  for (const char* fixed :
       {"/assets/connect-off-DvDuBHTf.png", "/assets/connect-on-HOokQFF4.png", "/assets/index-DzTcnFqL.js",
        "/assets/index-Vl5fjJtf.css", "/brand/ufo.svg", "/index.html"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), fixed), keys.end()) << fixed;
  }
  auto s = real_server();
  EXPECT_EQ(s.serve("/assets/index-DzTcnFqL.js")->content_type, "text/javascript");
  EXPECT_EQ(s.serve("/assets/index-Vl5fjJtf.css")->content_type, "text/css");
  EXPECT_EQ(s.serve("/brand/ufo.svg")->content_type, "image/svg+xml");
  EXPECT_EQ(s.serve("/assets/connect-on-HOokQFF4.png")->content_type, "image/png");
  auto page = s.serve("/settings");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->body.find("<div id=\"root\"></div>"), std::string::npos);
  // the screens' chunks and the flag images the script asks for by name
  size_t chunks = 0, flags = 0;
  for (const auto& k : keys) {
    if (k.starts_with("/assets/") && k.ends_with(".js") && k != "/assets/index-DzTcnFqL.js") {
      ++chunks;
      EXPECT_EQ(s.serve(k)->content_type, "text/javascript") << k;
    } else if (k.starts_with("/flags/")) {
      ++flags;
      EXPECT_EQ(s.serve(k)->content_type, "image/svg+xml") << k;
    }
  }
  EXPECT_GT(chunks, 0u);
  EXPECT_GT(flags, 200u);
  EXPECT_EQ(s.serve("/flags/JP.svg")->key, "/flags/JP.svg");
}

TEST(EmbeddedTable, PolicyHashesAreTheScriptsSha256) {
  auto s = real_server();
  std::string script = s.serve("/assets/index-DzTcnFqL.js")->body;
  // The skeleton's one inline script (the one that shows the prerendered first screen).
  std::string html = s.serve("/index.html")->body;
  const auto open = html.find("<script>");
  ASSERT_NE(open, std::string::npos);
  const auto close = html.find("</script>", open);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(html.find("<script>", close), std::string::npos);
  std::string inline_script = html.substr(open + 8, close - open - 8);
  std::vector<std::string> want = {"'sha256-" + sha256_b64(script) + "'", "'sha256-" + sha256_b64(inline_script) + "'"};
  EXPECT_EQ(want[0].size(), 53u);
  std::vector<std::string> got;
  for (auto h : zorv::assets::global_script_hashes()) got.emplace_back(h);
  EXPECT_EQ(got, want);
  auto csp = *s.serve("/")->csp;
  EXPECT_NE(csp.find("script-src 'self' " + want[0] + " " + want[1] + ";"), std::string::npos) << csp;
}

TEST(EmbeddedTable, ImagesStoredAsUncompressedMetaBlocks) {
  for (const auto& e : zorv::assets::table()) {
    if (e.key.substr(e.key.size() - 4) != ".png") continue;
    auto body = brotli_decode(e.brotli);
    ASSERT_TRUE(body);
    EXPECT_LE(e.brotli.size(), body->size() + 8) << e.key;
    EXPECT_EQ(body->substr(1, 3), "PNG");
  }
}
