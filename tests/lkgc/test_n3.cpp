// Pure N3 records: files, pruning, ledger retention, ids and result classes.
#include <set>

#include "helpers.h"
#include "lkgc/n3.h"

namespace lkgc::test {
namespace {

using namespace lkgc::n3;

std::string rev(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

TEST(N3Ids, LineIdAndRevisionMatchIndependentDigest) {
  const std::vector<std::string> texts = {"香港 01 · 游戏", "auto", "", "{\"outbounds\":[]}\n"};
  std::vector<std::vector<std::string>> requests;
  for (const auto& s : texts) {
    requests.push_back({"sha256-prefix", "4", s});
    requests.push_back({"sha256-prefix", "16", s});
  }
  const auto reference = run_reference(requests);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& s = texts[i];
    EXPECT_EQ(line_id(s), reference[2 * i].out) << s;
    EXPECT_EQ(config_revision(s), reference[2 * i + 1].out) << s;
  }
  EXPECT_EQ(line_id("x").size(), 8u);
  EXPECT_EQ(config_revision("x").size(), 32u);
}

TEST(N3Ids, EventIdsAreRandomHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_event_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(N3Files, RevisionStoreWrittenCompactInKeyOrder) {
  RevisionStore s;
  s.revisions[rev(2)].seen_at = 20;
  s.revisions[rev(2)].lines["b"] = LineInfo{std::nullopt, "vless", std::nullopt};
  s.revisions[rev(2)].lines["a"] = LineInfo{"p1", "trojan", "game"};
  s.revisions[rev(1)].seen_at = -1;
  const std::string want =
      R"({"revisions":{")" + rev(1) + R"(":{"lines":{},"seen_at":-1},")" + rev(2) +
      R"(":{"lines":{"a":{"pid":"p1","protocol":"trojan","role":"game"},"b":{"protocol":"vless"}},"seen_at":20}}})";
  EXPECT_EQ(s.to_json(), want);
  EXPECT_EQ(RevisionStore::from_json(want), s);
}

TEST(N3Files, RevisionStoreReaderTable) {
  struct Case {
    std::string name, text;
    std::size_t revisions;  // 0: empty store
  };
  const std::vector<Case> cases = {
      {"empty object lacks revisions", "{}", 0},
      {"empty revisions", R"({"revisions":{}})", 0},
      {"unknown keys ignored",
       R"({"x":1,"revisions":{"r":{"lines":{"t":{"protocol":"ss","y":2,"pid":null}},"seen_at":1,"z":[]}}})", 1},
      {"missing seen_at", R"({"revisions":{"r":{"lines":{}}}})", 0},
      {"missing protocol", R"({"revisions":{"r":{"lines":{"t":{"pid":"1"}},"seen_at":1}}})", 0},
      {"not json", "{", 0},
      {"not utf-8", "{\"revisions\":{\"\xff\":{\"lines\":{},\"seen_at\":1}}}", 0},
      {"duplicate key", R"({"revisions":{},"revisions":{}})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RevisionStore::from_json(c.text).revisions.size(), c.revisions) << c.name;
}

TEST(N3Prune, AgeLimitAndCount) {
  const std::int64_t now = 10'000'000;
  RevisionStore s;
  s.revisions[rev(1)].seen_at = now - 2592000;  // exactly 30 days: stays
  s.revisions[rev(2)].seen_at = now - 2592001;  // removed
  s.revisions[rev(3)].seen_at = now + 50;       // future: stays
  s.prune(now);
  EXPECT_EQ(s.revisions.size(), 2u);
  EXPECT_TRUE(s.revisions.count(rev(1)) && s.revisions.count(rev(3)));

  RevisionStore forty;
  for (int i = 0; i < 40; ++i) forty.revisions[rev(100 - i)].seen_at = now - 1000 * i;
  forty.prune(now);
  ASSERT_EQ(forty.revisions.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(forty.revisions.count(rev(100 - i))) << i;

  RevisionStore equal;
  for (int i = 0; i < 33; ++i) equal.revisions[rev(i)].seen_at = now;
  equal.prune(now);
  ASSERT_EQ(equal.revisions.size(), 32u);
  EXPECT_FALSE(equal.revisions.count(rev(0)));
}

TEST(N3Ledger, MarkAndRetention) {
  const std::int64_t now = 5'000'000;
  Ledger l;
  l.uploaded["keep"] = now - 1296000;
  l.uploaded["old"] = now - 1296001;
  l.uploaded["again"] = now - 9'000'000;
  Ledger untouched = l;
  untouched.mark({}, now);  // nothing marked: no retention either
  EXPECT_EQ(untouched, l);
  l.mark({"again", "new"}, now);
  EXPECT_EQ(l.to_json(), R"({"uploaded":{"again":5000000,"keep":3704000,"new":5000000}})");
  EXPECT_EQ(Ledger::from_json(l.to_json()), l);
  EXPECT_TRUE(Ledger::from_json("{}").uploaded.empty());
  EXPECT_TRUE(Ledger::from_json(R"({"uploaded":{"a":"x"}})").uploaded.empty());
}

TEST(N3OutboundTypes, Table) {
  auto t = outbound_types(
      R"({"outbounds":[{"tag":"a","type":"vless","server":"h"},{"tag":"g","type":"selector"},{"tag":"e","type":"ss","server":""},)"
      R"({"tag":1,"type":"ss","server":"h"},"x",{"tag":"a","type":"trojan","server":"h2"},{"tag":"n","type":"ss","server":7}]})");
  EXPECT_EQ(t, (std::unordered_map<std::string, std::string>{{"a", "trojan"}}));
  EXPECT_TRUE(outbound_types(R"({"outbounds":{"a":1}})").empty());
  EXPECT_TRUE(outbound_types("not json").empty());
}

TEST(N3ResultClass, Table) {
  EXPECT_EQ(connect_result_class(Outcome{Connected{"t", Source::Lkgc, false, false, Slot::Current}, {}}),
            (ResultClass{"CONNECTED", std::nullopt}));
  const std::pair<FailStage, const char*> rows[] = {{FailStage::ControlPlaneRejected, "ENTITLEMENT_DENIED"},
                                                    {FailStage::NoLkgc, "CONFIG_ERROR"},
                                                    {FailStage::LkgcUnusable, "CONFIG_ERROR"},
                                                    {FailStage::CoreStart, "CORE_START_ERROR"},
                                                    {FailStage::NoNodeReachable, "EXIT_UNREACHABLE"}};
  for (const auto& [stage, cls] : rows) {
    auto rc = connect_result_class(Outcome{Failed{stage, "any reason"}, {}});
    EXPECT_EQ(rc.cls, cls);
    EXPECT_EQ(rc.detail, std::string(to_string(stage)));
  }
}

}  // namespace
}  // namespace lkgc::test
