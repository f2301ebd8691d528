#include "singbox/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_env.h"
#include "base/fs.h"
#include "lkgc/runtime.h"
#include "base/deploy.h"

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
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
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
      {"empty", 2080, 9090},       {"null", 2080, 9090},     {"subscription", 41234, 19090},
      {"odd-shapes", 2080, 19189}, {"no-rules", 2080, 9090},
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
  for (const char* text : {"[1]", "\"x\"", "3", "true"})
    EXPECT_FALSE(simplify_config(text, 1, 2, std::nullopt, "x", "@SECRET@").ok()) << text;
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
      {"{\"a\":" + std::string(100000, '{'), false},
  };
  for (const auto& c : cases) {
    auto r = simplify_config(c.text, 2080, 9090, std::nullopt, "x", "@SECRET@");
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    if (!r.ok()) {
      EXPECT_EQ(r.error().outermost(), "parse error at line 1, column 133: nesting deeper than 128 levels");
    }
  }
}

// A subscription without a route of its own still gets the desktop's fixed
// rules: requests to the user's own network (a private address) go direct,
// never through the line to the operator.
TEST(RewriteRoute, ASubscriptionWithoutARouteGetsTheFixedRules) {
  for (const char* text : {R"({"outbounds":[{"type":"socks","tag":"l","server":"192.0.2.1","server_port":1},
                                            {"type":"direct","tag":"direct"}]})",
                           R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":null})"}) {
    auto out = simplify_config(text, 2080, 9090, std::nullopt, "x", "@SECRET@");
    ASSERT_TRUE(out.ok()) << out.error().full();
    auto doc = Json::parse(*out);
    ASSERT_TRUE(doc.contains("route") && doc["route"].is_object()) << *out;
    EXPECT_EQ(doc["route"]["rules"], Json::parse(R"([{"action":"sniff"},{"action":"hijack-dns","protocol":"dns"},
                              {"ip_is_private":true,"outbound":"direct"},
                              {"action":"reject","ip_version":6,"method":"default","no_drop":true}])"))
        << text;
    EXPECT_EQ(doc["route"]["default_domain_resolver"], Json::parse(R"({"server":"local"})"));
  }
}

namespace {
// A route whose one rule is `depth` logical rules inside each other.
std::string nested_logical(size_t depth) {
  std::string open, close;
  for (size_t i = 1; i < depth; ++i) {
    open += R"({"type":"logical","mode":"or","outbound":"direct","rules":[)";
    close += "]}";
  }
  return R"({"outbounds":[{"type":"direct","tag":"direct"}],"route":{"rules":[)" + open +
         R"({"domain":["x.example"],"outbound":"direct"})" + close + "]}}";
}
}  // namespace

// The core's rule matcher goes one level down per logical rule: neither the
// engine's rewrite nor the assembly for the configuration check lets a rule
// nested deeper than 128 levels through to a file the core reads.
TEST(RewriteLimits, LogicalRulesDeeperThan128AreRefused) {
  const lkgc::ClientRuntimeConfig runtime = lkgc::ClientRuntimeConfig::system_proxy(2080, 9090);
  EXPECT_TRUE(lkgc::assemble(nested_logical(128), runtime).ok());
  for (size_t depth : {129, 200, 250}) {
    auto assembled = lkgc::assemble(nested_logical(depth), runtime);
    ASSERT_FALSE(assembled.ok()) << depth;
    EXPECT_EQ(assembled.error().to_string(),
              "服务端片段不是合法 JSON: route.rules[0]: logical rule nested deeper than 128 levels");
    EXPECT_FALSE(simplify_config(nested_logical(depth), 2080, 9090, std::nullopt, "x", "@SECRET@").ok()) << depth;
  }
  auto many = simplify_config(nested_logical(100000), 2080, 9090, std::nullopt, "x", "@SECRET@");
  ASSERT_FALSE(many.ok());
  EXPECT_NE(many.error().outermost().find("deeper than 128 levels"), std::string::npos) << many.error().outermost();
}

TEST(LocalLines, AddressesOfTheUsersOwnMachine) {
  using L = LocalAddress;
  const std::pair<const char*, std::optional<L>> cases[] = {
      {"127.0.0.1", L::Loopback},
      {"127.8.9.10", L::Loopback},
      {"127.1", L::Loopback},
      {"2130706433", L::Loopback},
      {"0x7f000001", L::Loopback},
      {"localhost", L::Loopback},
      {"LocalHost.", L::Loopback},
      {"api.localhost", L::Loopback},
      {"::1", L::Loopback},
      {"[::1]", L::Loopback},
      {"::ffff:127.0.0.1", L::Loopback},
      {"0.0.0.0", L::Unspecified},
      {"0", L::Unspecified},
      {"::", L::Unspecified},
      {"169.254.169.254", L::LinkLocal},
      {"fe80::1", L::LinkLocal},
      {"::ffff:169.254.0.1", L::LinkLocal},
      {"192.0.2.1", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"line.example", std::nullopt},
      {"notlocalhost", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(local_address(host), want) << host;
}

// A line that points at the user's own machine would let the operator deliver
// chosen names to local-only services: it is set aside with its reason, and
// so is whatever leans on it. The loopback deployment keeps loopback lines
// (its tests and demo run their lines there), never the others.
TEST(LocalLines, SetAsideWithWhatLeansOnThem) {
  const std::string text = R"({
    "outbounds": [
      {"type": "selector", "tag": "select", "outbounds": ["lo", "name", "far"], "default": "lo"},
      {"type": "urltest", "tag": "only-local", "outbounds": ["lo", "name"]},
      {"type": "socks", "tag": "lo", "server": "127.0.0.1", "server_port": 1080},
      {"type": "socks", "tag": "name", "server": "localhost", "server_port": 1080},
      {"type": "direct", "tag": "to-any", "override_address": "0.0.0.0"},
      {"type": "socks", "tag": "meta", "server": "169.254.169.254", "server_port": 80},
      {"type": "socks", "tag": "far", "server": "192.0.2.1", "server_port": 1080},
      {"type": "socks", "tag": "via-lo", "server": "192.0.2.2", "server_port": 1080, "detour": "lo"},
      {"type": "direct", "tag": "direct"}
    ],
    "route": {"final": "lo", "rules": [{"domain": ["a.example"], "outbound": "name"},
                                       {"domain": ["b.example"], "outbound": "far"}]}})";
  auto tags = [](const Json& c) {
    std::vector<std::string> t;
    for (const auto& o : c["outbounds"]) t.push_back(o["tag"]);
    return t;
  };

  Json strict = Json::parse(text);
  auto reasons = set_aside_local_lines(strict, false);
  EXPECT_EQ(tags(strict), (std::vector<std::string>{"select", "far", "direct"}));
  EXPECT_EQ(strict["outbounds"][0], Json::parse(R"({"type":"selector","tag":"select","outbounds":["far"]})"));
  EXPECT_FALSE(strict["route"].contains("final"));
  EXPECT_EQ(strict["route"]["rules"], Json::parse(R"([{"domain":["b.example"],"outbound":"far"}])"));
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "线路 \"lo\" 已搁置: server \"127.0.0.1\" 是本机回环地址",
                         "线路 \"name\" 已搁置: server \"localhost\" 是本机回环地址",
                         "线路 \"to-any\" 已搁置: override_address \"0.0.0.0\" 是未指定地址",
                         "线路 \"meta\" 已搁置: server \"169.254.169.254\" 是链路本地地址",
                         "线路 \"only-local\" 已搁置: 其线路都已搁置",
                         "线路 \"via-lo\" 已搁置: detour \"lo\" 已搁置",
                     }));

  Json loopback = Json::parse(text);
  reasons = set_aside_local_lines(loopback, true);
  EXPECT_EQ(tags(loopback),
            (std::vector<std::string>{"select", "only-local", "lo", "name", "far", "via-lo", "direct"}));
  EXPECT_EQ(reasons.size(), 2u);
  EXPECT_EQ(loopback["route"]["final"], "lo");

  // The deployment decides for the rewrite; this build's is the loopback one.
  ASSERT_TRUE(deploy::get_bool("allow_loopback_lines"));
  std::vector<std::string> told;
  auto out = simplify_config(text, 2080, 9090, std::nullopt, "x", "@SECRET@", &told);
  ASSERT_TRUE(out.ok()) << out.error().full();
  EXPECT_EQ(tags(Json::parse(*out)), tags(loopback));
  EXPECT_EQ(told, reasons);
}
