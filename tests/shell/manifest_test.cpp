#include <gtest/gtest.h>

#include "shell/manifest.h"

using namespace zorv;
using namespace zorv::shell;

namespace {
struct Outcome {
  std::vector<std::string> endpoints;
  bool logged;
};

Outcome adjust(std::optional<Json> cfg, Json endpoints) {
  Json plugins = {{"updater", {{"endpoints", endpoints}}}};
  auto line = apply_download_base_to_updater(plugins, cfg);
  return {plugins["updater"]["endpoints"].get<std::vector<std::string>>(), line.has_value()};
}
}  // namespace

TEST(UpdaterEndpoints, DownloadBaseRules) {
  const std::string A = "https://a.example/download/latest.json";
  const std::string B = "https://b.example";
  const std::string BM = B + "/download/latest.json";
  struct Case {
    std::optional<Json> cfg;
    Json endpoints;
    std::vector<std::string> want;
    bool logged;
  } cases[] = {
      {Json{{"download_base", "  " + B + "//  "}}, Json{A}, {BM, A}, true},
      {Json{{"download_base", "HTTPS://b.example"}}, Json{A}, {A}, false},
      {Json{{"download_base", "http://b.example"}}, Json{A}, {A}, false},
      {Json{{"download_base", "https://b .example"}}, Json{A}, {A}, false},
      {Json{{"download_base", "https://"}}, Json{A}, {A}, false},
      // the host as the URL parser reads it: no such address, and an escaped letter
      {Json{{"download_base", "https://1.2.3.999"}}, Json{A}, {A}, false},
      {Json{{"download_base", "https://ex%41mple.com"}},
       Json{A},
       {"https://ex%41mple.com/download/latest.json", A},
       true},
      {Json{{"download_base", 5}}, Json{A, 3, A}, {A}, true},
      {Json{{"download_base", B}}, Json{BM}, {BM}, false},
      {Json{{"download_base", B}}, Json{BM, A, BM}, {BM, A}, true},
      {std::nullopt, Json{A, BM, A}, {A, BM}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto o = adjust(cases[i].cfg, cases[i].endpoints);
    EXPECT_EQ(o.endpoints, cases[i].want) << i;
    EXPECT_EQ(o.logged, cases[i].logged) << i;
  }
  Json plugins = {{"updater", {{"endpoints", Json{A}}}}};
  auto line = apply_download_base_to_updater(plugins, Json{{"download_base", B}});
  EXPECT_EQ(*line, "updater endpoints 按下发的 download_base 调整: [\"" + BM + "\", \"" + A + "\"]");
}

TEST(UpdaterEndpoints, UntouchedWithoutUsableSettings) {
  Json cfg = {{"download_base", "https://b.example"}};
  for (Json plugins : {Json::object(), Json{{"updater", Json::object()}}, Json{{"updater", {{"endpoints", "x"}}}}}) {
    Json before = plugins;
    EXPECT_FALSE(apply_download_base_to_updater(plugins, cfg));
    EXPECT_EQ(plugins, before);
  }
}

TEST(Manifest, IdentityWindowAndPackage) {
  auto m = build_manifest();
  EXPECT_EQ(m.product_name, "ZorvVpn");
  EXPECT_EQ(m.version, "0.5.34");
  EXPECT_EQ(m.identifier, "com.zorvshield.desktop");
  ASSERT_EQ(m.windows.size(), 1u);
  EXPECT_EQ(m.windows[0].label, "main");
  EXPECT_EQ(m.windows[0].width, 1200);
  EXPECT_EQ(m.windows[0].min_height, 540);
  EXPECT_FALSE(m.windows[0].center);
  auto p = build_package_info();
  EXPECT_EQ(p.version.major, 0);
  EXPECT_EQ(p.version.minor, 5);
  EXPECT_EQ(p.version.patch, 34);
  EXPECT_TRUE(p.version.pre.empty());
  updater::SemVer v;
  EXPECT_FALSE(updater::SemVer::parse("1.2", v));
  EXPECT_FALSE(updater::SemVer::parse("01.2.3", v));
  EXPECT_TRUE(updater::SemVer::parse("1.2.3-rc.1+b5", v));
  EXPECT_EQ(v.pre, "rc.1");
}
