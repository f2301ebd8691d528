#include "singbox/rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_env.h"

using namespace zorv;
using namespace zorv::singbox;

namespace {
Json J(const char* text) { return Json::parse(text); }
const std::set<std::string> kInstalled = {"geosite-cn", "geoip-private"};
}  // namespace

TEST(Rules, NarrowRuleTable) {
  struct Case {
    const char* rule;
    const char* want;  // nullptr: dropped
  } cases[] = {
      {R"({"rule_set":["missing","geosite-cn"],"outbound":"direct"})",
       R"({"rule_set":["geosite-cn"],"outbound":"direct"})"},
      {R"({"rule_set":["missing",7],"outbound":"direct"})", nullptr},
      {R"({"rule_set":[],"outbound":"direct"})", nullptr},
      // A single text is not a list: kept as it is, even when not installed.
      {R"({"rule_set":"missing","outbound":"x"})", R"({"rule_set":"missing","outbound":"x"})"},
      {R"({"domain":["a.example"],"outbound":"x"})", R"({"domain":["a.example"],"outbound":"x"})"},
      {R"({"type":"logical","mode":"and","rules":[{"rule_set":["missing"]},{"port":443}],"outbound":"x"})", nullptr},
      {R"({"type":"logical","mode":"or","rules":[{"rule_set":["missing"]},{"port":443}],"outbound":"x"})",
       R"({"type":"logical","mode":"or","rules":[{"port":443}],"outbound":"x"})"},
      {R"({"type":"logical","rules":[{"rule_set":["missing","geoip-private"]}],"outbound":"x"})",
       R"({"type":"logical","rules":[{"rule_set":["geoip-private"]}],"outbound":"x"})"},
      {R"({"type":"logical","mode":"AND","rules":[{"rule_set":["missing"]},{"port":1}]})",
       R"({"type":"logical","mode":"AND","rules":[{"port":1}]})"},
      {R"({"type":"logical","mode":"and","rules":[]})", nullptr},
      {R"({"type":"logical","mode":"or","rules":[]})", nullptr},
      {R"({"type":"logical","rules":{"port":1}})", nullptr},
      {R"({"type":"logical","mode":"and","rules":[{"type":"logical","mode":"or","rules":[{"rule_set":["missing"]},{"port":2}]},{"port":3}]})",
       R"({"type":"logical","mode":"and","rules":[{"type":"logical","mode":"or","rules":[{"port":2}]},{"port":3}]})"},
  };
  for (const auto& c : cases) {
    auto got = narrow_rule(J(c.rule), kInstalled);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.rule << " -> " << got->dump();
    } else {
      ASSERT_TRUE(got.has_value()) << c.rule;
      EXPECT_EQ(got->dump(), J(c.want).dump()) << c.rule;
    }
  }
}

TEST(Rules, FixedRulesTable) {
  const std::string sniff = R"({"action":"sniff"})";
  const std::string dns = R"({"action":"hijack-dns","protocol":"dns"})";
  const std::string priv = R"({"ip_is_private":true,"outbound":"direct"})";
  const std::string rej = R"({"action":"reject","ip_version":6,"method":"default","no_drop":true})";
  struct Case {
    std::string route_rules;  // empty: no route at all
    std::vector<std::string> want;
  } cases[] = {
      {"", {sniff, dns, priv, rej}},
      {"[]", {sniff, dns, priv, rej}},
      {R"([{"port":1,"outbound":"a"},{"port":2,"outbound":"b"}])",
       {sniff, dns, priv, rej, R"({"outbound":"a","port":1})", R"({"outbound":"b","port":2})"}},
      // Private addresses sent elsewhere: the reject rule follows the first
      // private rule with an outbound, which is now the inserted one.
      {R"([{"ip_is_private":true,"outbound":"proxy"}])",
       {sniff, dns, priv, rej, R"({"ip_is_private":true,"outbound":"proxy"})"}},
      // A sniff rule with an extra member is not the fixed one.
      {R"([{"action":"sniff","timeout":"1s"}])", {sniff, dns, priv, rej, R"({"action":"sniff","timeout":"1s"})"}},
      // All four present anywhere: left where they are.
      {"[" + rej + ",{\"port\":9,\"outbound\":\"a\"}," + priv + "," + dns + "," + sniff + "]",
       {rej, R"({"outbound":"a","port":9})", priv, dns, sniff}},
      // 6.0 is not the integer 6: the fixed reject rule is still inserted.
      {R"([{"action":"reject","ip_version":6.0,"method":"default","no_drop":true}])",
       {sniff, dns, priv, rej, R"({"action":"reject","ip_version":6.0,"method":"default","no_drop":true})"}},
      // Rules needing missing rule sets disappear before the fixed rules go in.
      {R"([{"rule_set":["missing"],"outbound":"a"},{"rule_set":["geosite-cn","missing"],"outbound":"b"}])",
       {sniff, dns, priv, rej, R"({"outbound":"b","rule_set":["geosite-cn"]})"}},
  };
  for (const auto& c : cases) {
    Json config = c.route_rules.empty() ? Json::object() : Json{{"route", {{"rules", Json::parse(c.route_rules)}}}};
    Json got = desktop_route_rules(config, kInstalled);
    std::vector<std::string> dumped;
    for (auto& r : got) dumped.push_back(r.dump());
    std::vector<std::string> want;
    for (auto& w : c.want) want.push_back(Json::parse(w).dump());
    EXPECT_EQ(dumped, want) << c.route_rules;
  }
}

class RuleSetDir : public test::ScratchEnv {
 protected:
  void SetUp() override {
    ScratchEnv::SetUp();
    dir = root / "rulesets";
    std::filesystem::create_directories(dir / "sub.srs");  // a directory, not a file
    for (const char* name : {"geosite-cn.srs", "Geo_IP.v2.srs", "b.srs", "has space.srs", "caf\xC3\xA9.srs",
                             "UPPER.SRS", ".srs", "plain.json", "geoip-private.srs"})
      std::ofstream(dir / name) << "ZRS";
    std::filesystem::create_symlink(dir / "b.srs", dir / "linked.srs");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.srs");
  }
  std::filesystem::path dir;
};

TEST_F(RuleSetDir, ShippedTagsFollowTheCharacterRule) {
  auto tags = ruleset_tags_in(dir);
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"Geo_IP.v2", "b", "geoip-private", "geosite-cn", "linked"}));
  EXPECT_TRUE(ruleset_tags_in(root / "absent").empty());
}

TEST_F(RuleSetDir, SubscriptionTagsBecomePathsOnlyWhenValid) {
  // "../escape" would name a file outside the directory if it were trusted.
  std::ofstream(root / "escape.srs") << "ZRS";
  Json config = J(R"({"route":{"rule_set":[
      {"tag":"geosite-cn","type":"remote","url":"https://rules.example/cn.srs","download_detour":"proxy"},
      {"tag":"../escape"},
      {"tag":"missing","type":"remote"},
      {"tag":5},
      {"type":"remote"},
      {"tag":"geoip-private","type":"local","path":"/elsewhere/x.srs","format":"source"}]}})");
  auto local = local_rule_sets(config, dir);
  ASSERT_EQ(local.entries.size(), 2u);
  EXPECT_EQ(
      local.entries[0].dump(),
      Json(
          {{"format", "binary"}, {"path", (dir / "geosite-cn.srs").string()}, {"tag", "geosite-cn"}, {"type", "local"}})
          .dump());
  EXPECT_EQ(local.entries[1]["tag"], "geoip-private");
  EXPECT_EQ(local.entries[1]["path"], (dir / "geoip-private.srs").string());
  EXPECT_EQ(local.installed, (std::set<std::string>{"geosite-cn", "geoip-private"}));

  EXPECT_TRUE(local_rule_sets(config, std::nullopt).entries.empty());

  // Tags are used verbatim; only what could leave the directory is refused.
  std::filesystem::create_directories(dir / "x");
  std::ofstream(dir / "x" / "inner.srs") << "ZRS";
  std::ofstream(dir / ".hidden.srs") << "ZRS";
  std::ofstream(dir / "a..b.srs") << "ZRS";
  Json names = J(R"({"route":{"rule_set":[{"tag":"has space"},{"tag":"caf\u00e9"},{"tag":"x/inner"},
      {"tag":"x\\inner"},{"tag":".hidden"},{"tag":"a..b"},{"tag":"b\u0000"},{"tag":"b\n"},{"tag":"b"}]}})");
  auto verbatim = local_rule_sets(names, dir);
  EXPECT_EQ(verbatim.installed, (std::set<std::string>{"has space", "caf\xC3\xA9", "b"}));
  ASSERT_EQ(verbatim.entries.size(), 3u);
  EXPECT_EQ(verbatim.entries[0]["path"], (dir / "has space.srs").string());
  EXPECT_TRUE(local_rule_sets(J(R"({"route":{"rule_set":{"tag":"geosite-cn"}}})"), dir).entries.empty());
}

TEST(Rules, TagCharacterRule) {
  for (const char* ok : {"a", "geosite-cn", "A.b_c-9", "v1.2.3", ".."}) EXPECT_TRUE(is_valid_tag(ok)) << ok;
  for (const char* bad : {"", "a/b", "../x", "a b", "caf\xC3\xA9", "x\n", "a\\b", "geosite-geolocation-!cn"})
    EXPECT_FALSE(is_valid_tag(bad)) << bad;
  for (const char* ok : {"a", "has space", "caf\xC3\xA9", "geosite-geolocation-!cn", "v1.2", "a.", "x\xE4\xB8\xAD"})
    EXPECT_TRUE(is_safe_tag_stem(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "../x", "..", ".", ".x", "a..b", "a\\b", "x\n",
                                                         "x\x7F", std::string("a\0b", 3)})
    EXPECT_FALSE(is_safe_tag_stem(bad)) << bad;
}
