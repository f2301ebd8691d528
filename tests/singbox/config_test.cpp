#include "singbox/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_env.h"
#include "base/fs.h"

using namespace zorv;
using namespace zorv::singbox;

namespace {

const std::filesystem::path kGolden = ZORV_GOLDEN_DIR;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Rewrite : public test::ScratchEnv {
 protected:
  void SetUp() override {
    ScratchEnv::SetUp();
    rulesets = root / "rulesets";
    std::filesystem::create_directories(rulesets);
    std::ofstream(rulesets / "geosite-cn.srs") << "ZRS";
  }
  std::filesystem::path rulesets;
};

}  // namespace

// Byte-exact: members in byte order at every level, two-space indentation,
// UTF-8 unescaped, no final line break. "@RULESETS@" in a golden file stands
// for the fixture's rule-set directory (only geosite-cn is installed there).
TEST_F(Rewrite, GoldenFiles) {
  struct Case {
    const char* name;
    uint16_t listen, controller;
  } cases[] = {
      {"empty", 2080, 9090},        {"null", 2080, 9090},        {"subscription", 41234, 19090},
      {"odd-shapes", 2080, 19189},  {"no-rules", 2080, 9090},
  };
  const bool regenerate = std::getenv("ZORV_REGEN_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    auto in = read(kGolden / (std::string(c.name) + ".in.json"));
    auto out = simplify_config(in, c.listen, c.controller, rulesets, "@LOG@", "@SECRET@");
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().full();
    auto golden_path = kGolden / (std::string(c.name) + ".out.json");
    if (regenerate) {
      std::ofstream(golden_path, std::ios::binary) << replace_all(*out, rulesets.string(), "@RULESETS@");
      continue;
    }
    auto want = replace_all(read(golden_path), "@RULESETS@", rulesets.string());
    EXPECT_EQ(*out, want) << c.name;
    EXPECT_NE(out->back(), '\n') << c.name;
  }
}

TEST_F(Rewrite, WithoutRuleSetDirectoryEveryRuleSetIsLeftOut) {
  auto out = simplify_config(read(kGolden / "subscription.in.json"), 2080, 9090, std::nullopt, "@LOG@", "@SECRET@");
  ASSERT_TRUE(out.ok());
  auto doc = Json::parse(*out);
  EXPECT_FALSE(doc["route"].contains("rule_set"));
  for (auto& r : doc["route"]["rules"]) EXPECT_FALSE(r.contains("rule_set")) << r.dump();
}

TEST_F(Rewrite, RejectsWhatIsNotAnObject) {
  auto bad = simplify_config("{\"a\":", 2080, 9090, std::nullopt, "@LOG@", "@SECRET@");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().outermost().find("parse error"), std::string::npos) << bad.error().outermost();
  for (const char* text : {"[1]", "\"x\"", "3", "true"}) EXPECT_FALSE(simplify_config(text, 1, 2, std::nullopt, "x", "@SECRET@").ok()) << text;
}

// Whatever the subscription says about the controller's access, the written
// configuration holds this start's secret and the app's page as the only
// origin: a subscription's "*" would let any page drive the controller.
TEST(RewriteController, SecretAndOriginAreTheStartsOwn) {
  const char* inputs[] = {
      R"({"experimental":{"clash_api":{"secret":"from-sub","access_control_allow_origin":["*","null","https://evil.example"],"external_controller":"0.0.0.0:9"}}})",
      R"({"experimental":{"clash_api":"x"}})",
      R"({"experimental":[]})",
      "{}",
  };
  for (const char* in : inputs) {
    auto out = simplify_config(in, 2080, 9090, std::nullopt, "x", "fresh-secret");
    ASSERT_TRUE(out.ok()) << in;
    auto api = Json::parse(*out)["experimental"]["clash_api"];
    EXPECT_EQ(api["secret"], "fresh-secret") << in;
    EXPECT_EQ(api["access_control_allow_origin"], Json::array({"zorv://localhost"})) << in;
    EXPECT_EQ(api["external_controller"], "127.0.0.1:9090") << in;
  }
}

TEST(RewriteController, EachSecretIsFreshAndLong) {
  auto a = new_controller_secret(), b = new_controller_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

// The file holds every line's credentials: private to the user, replaced in
// one step, and a planted symlink is replaced rather than written through.
TEST_F(Rewrite, WrittenPrivatelyAndAtomically) {
  auto dir = root / "data" / "com.zorvshield.desktop";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  auto victim = root / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, dir / kConfigFileName);

  auto path = write_config("{\n  \"a\": 1\n}");
  ASSERT_TRUE(path.ok()) << path.error().full();
  EXPECT_EQ(*path, dir / kConfigFileName);
  EXPECT_EQ(read(*path), "{\n  \"a\": 1\n}");
  EXPECT_EQ(read(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(*path));
  EXPECT_EQ(mode_of(*path), 0600);
  EXPECT_EQ(mode_of(dir), 0700);

  // Rewriting leaves nothing of the earlier content and no temporary file.
  ASSERT_TRUE(write_config("{}").ok());
  EXPECT_EQ(read(*path), "{}");
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// Nesting from the page or the server is bounded: a text nested a hundred
// thousand levels deep is refused as a parse error instead of exhausting the
// stack. Brackets inside strings are text, not nesting.
TEST(RewriteLimits, DeepNestingIsRefused) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", true},
      {"{\"a\":\"" + std::string(100000, '[') + "\"}", true},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {"{\"a\":" + std::string(100000, '{') , false},
  };
  for (const auto& c : cases) {
    auto r = simplify_config(c.text, 2080, 9090, std::nullopt, "x", "@SECRET@");
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    if (!r.ok()) {
      EXPECT_EQ(r.error().outermost(), "parse error at line 1, column 133: nesting deeper than 128 levels");
    }
  }
}
