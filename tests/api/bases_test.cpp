#include <chrono>

#include "api/bases.h"
#include "fixture.h"

namespace zorv::test {
namespace {

using BasesTest = ApiTest;
using V = std::vector<std::string>;
const std::string P = "https://primary.zorv.invalid";

int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(BasesTest, FreshInstallIsPrimaryThenSeeds) {
  auto seeds = api::seed_bases();
  ASSERT_EQ(seeds.size(), 4u);
  V want{P};
  want.insert(want.end(), seeds.begin(), seeds.end());
  EXPECT_EQ(bases().candidate_bases(P + "//"), want);
}

TEST_F(BasesTest, OrderWithPushedTunnelDisabledSeedAndSticky) {
  auto seeds = api::seed_bases();
  const std::string S1 = "https://s1.zorv.invalid", S2 = "https://s2.zorv.invalid";
  write_bootstrap({S1, S2});
  write_clientcfg(Json{{"disabled_seeds", V{seeds[3] + "/"}}});
  write_text(data_dir() / "sticky.json", dump(Json{{"base", seeds[0]}, {"ok_at", now_s()}}));
  core_.connected = true;
  core_.port = 2080;
  EXPECT_EQ(bases().candidate_bases(P), (V{seeds[0], S1, S2, P, "tunnel+" + P, seeds[1], seeds[2]}));
}

TEST_F(BasesTest, PrimaryEqualToPushedBaseAppearsOnce) {
  write_bootstrap({"https://s1.zorv.invalid", P});
  write_clientcfg(no_seeds());
  EXPECT_EQ(bases().candidate_bases(P), (V{"https://s1.zorv.invalid", P}));
}

TEST_F(BasesTest, DisabledSeedsCompareCaseSensitively) {
  auto seeds = api::seed_bases();
  std::string upper = seeds[0];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_clientcfg(Json{{"disabled_seeds", V{upper}}});
  EXPECT_EQ(bases().candidate_bases(P).size(), 5u);
}

TEST_F(BasesTest, StickyLifetimeFollowsEntryStickyHours) {
  auto seeds = api::seed_bases();
  struct Case {
    std::optional<int> hours;
    int64_t age_h;
    bool loaded;
  };
  for (const Case& c : {Case{std::nullopt, 25, false}, Case{48, 25, true}, Case{1000, 167, true},
                        Case{1000, 169, false}, Case{std::nullopt, 1, true}}) {
    restart();
    Json cfg = Json::object();
    if (c.hours) cfg["entry_sticky_hours"] = *c.hours;
    write_clientcfg(cfg);
    write_text(data_dir() / "sticky.json", dump(Json{{"base", seeds[1]}, {"ok_at", now_s() - c.age_h * 3600}}));
    EXPECT_EQ(bases().candidate_bases(P).front() == seeds[1], c.loaded) << c.age_h;
  }
  // The two-element array form is accepted too.
  restart();
  write_text(data_dir() / "sticky.json", dump(Json::array({seeds[2], now_s()})));
  EXPECT_EQ(bases().candidate_bases(P).front(), seeds[2]);
}

TEST_F(BasesTest, StickyTunnelWithoutCoreIsNotAddedButReprobes) {
  write_text(data_dir() / "sticky.json", dump(Json{{"base", "tunnel+" + P}, {"ok_at", now_s()}}));
  auto list = bases().candidate_bases(P);
  EXPECT_EQ(list.front(), P);
  EXPECT_EQ(bases().last_ok_base(), "tunnel+" + P);
}

TEST_F(BasesTest, AdoptMergesOnlyForPublicScope) {
  bases().adopt_bootstrap_endpoints({"https://a.zorv.invalid/"}, std::nullopt);
  EXPECT_EQ(read_text(data_dir() / "bootstrap.json"), R"(["https://a.zorv.invalid"])");
  bases().adopt_bootstrap_endpoints({"https://b.zorv.invalid", "https://a.zorv.invalid"}, "  public ");
  EXPECT_EQ(bases().load_server_bases(), (V{"https://a.zorv.invalid", "https://b.zorv.invalid"}));
  bases().adopt_bootstrap_endpoints({"https://c.zorv.invalid"}, "Public");
  EXPECT_EQ(bases().load_server_bases(), (V{"https://c.zorv.invalid"}));
  // Nothing usable: the list and the file stay.
  bases().adopt_bootstrap_endpoints({"http://d.zorv.invalid", "  ", "https://e .invalid", "https://"}, std::nullopt);
  EXPECT_EQ(bases().load_server_bases(), (V{"https://c.zorv.invalid"}));
  EXPECT_EQ(read_text(data_dir() / "bootstrap.json"), R"(["https://c.zorv.invalid"])");
}

TEST_F(BasesTest, BootstrapFileIsReadOnceAndMustBeAllStrings) {
  write_text(data_dir() / "bootstrap.json", R"(["https://a.zorv.invalid", 5])");
  EXPECT_TRUE(bases().load_server_bases().empty());
  write_bootstrap({"https://b.zorv.invalid"});
  EXPECT_TRUE(bases().load_server_bases().empty());  // read once per run
  restart();
  EXPECT_EQ(bases().load_server_bases(), (V{"https://b.zorv.invalid"}));
}

TEST_F(BasesTest, PersistAdoptsPushedBasesAndPrimary) {
  bases().persist_client_config_response(Json::parse(
      R"({"bootstrap_endpoints":["https://x.zorv.invalid", 3],"bootstrap_scope":"private","primary_api_base":" https://p2.zorv.invalid/ "})"));
  EXPECT_EQ(bases().load_server_bases(), (V{"https://x.zorv.invalid"}));
  EXPECT_EQ(api::effective_primary(config(), P), "https://p2.zorv.invalid");
}

TEST_F(BasesTest, EndpointKinds) {
  auto seeds = api::seed_bases();
  write_bootstrap({"https://s1.zorv.invalid"});
  EXPECT_EQ(bases().endpoint_kind_of("tunnel+" + P + "/", P), api::EndpointKind::Primary);
  EXPECT_EQ(bases().endpoint_kind_of("https://s1.zorv.invalid", P), api::EndpointKind::ServerList);
  EXPECT_EQ(bases().endpoint_kind_of(seeds[0], P), api::EndpointKind::SeedDomain);
  EXPECT_EQ(bases().endpoint_kind_of(seeds[1], P), api::EndpointKind::SeedDomain);
  EXPECT_EQ(bases().endpoint_kind_of(seeds[2], P), api::EndpointKind::SeedIp);
  EXPECT_EQ(bases().endpoint_kind_of(seeds[3], P), api::EndpointKind::SeedIp);
  EXPECT_EQ(bases().endpoint_kind_of("https://other.zorv.invalid", P), api::EndpointKind::Unknown);
}

TEST_F(BasesTest, RememberWritesStickyOnlyOnChange) {
  bases().remember_base("https://a.zorv.invalid");
  auto first = Json::parse(read_text(data_dir() / "sticky.json"));
  EXPECT_EQ(read_text(data_dir() / "sticky.json").find("{\"base\":\"https://a.zorv.invalid\",\"ok_at\":"), 0u);
  write_text(data_dir() / "sticky.json", "marker");
  bases().remember_base("https://a.zorv.invalid");
  EXPECT_EQ(read_text(data_dir() / "sticky.json"), "marker");  // the same base: not rewritten
  bases().forget_base();
  EXPECT_EQ(read_text(data_dir() / "sticky.json"), "marker");  // forgetting leaves the file
  EXPECT_FALSE(bases().last_ok_base());
  EXPECT_LE(std::abs(first["ok_at"].get<int64_t>() - now_s()), 2);
}

}  // namespace
}  // namespace zorv::test
