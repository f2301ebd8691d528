// Line statistics: the labels of a downloaded subscription recorded through the
// real client, the line roles, the core's metadata file, and the upload of the
// core's windows (a plain-HTTP mock listener stands in for the core's
// controller) against the mock control plane: chunks, ledger, pause.
#include <cstdio>

#include "base/identity.h"
#include "fixture.h"
#include "lkgc/n3.h"
#include "n3/core_meta.h"
#include "n3/files.h"
#include "n3/recorder.h"
#include "n3/upload.h"

namespace zorv::test {
namespace {

namespace ln3 = lkgc::n3;

const std::string kConfig =
    R"({"outbounds":[{"tag":"a","type":"shadowsocks","server":"127.0.0.1"},{"tag":"b","type":"trojan","server":"127.0.0.1"},)"
    R"({"tag":"r","type":"vmess","server":"127.0.0.1"},{"tag":"auto","type":"urltest"}]})";
const std::string kLink = "https://probe.test/generate_204";

std::vector<std::string> run_invoke(const std::filesystem::path& home, const std::string& script) {
  write_text(home / "script.txt", script);
  std::string cmd = "env HOME='" + home.string() + "' NO_COLOR=1 '" ZORV_INVOKE "' --script '" +
                    (home / "script.txt").string() + "' 2>/dev/null";
  std::vector<std::string> answers;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (std::fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      answers.push_back(line);
    }
    ::pclose(p);
  }
  return answers;
}

class N3Test : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    write_clientcfg(config(true));
    options_.recorder = &recorder_;
    rebuild_client();
    mock_->add_https("cp");
    mock_->add_http("core");
  }
  Json config(bool upload, bool with_targets = true) const {
    Json cfg = no_seeds();
    cfg["n3"] = {{"upload", {{"desktop", upload}}}};
    if (with_targets) cfg["n3"]["targets"] = {{"t1", kLink}};
    return cfg;
  }
  // Path ids for "a" and "b", a role only for "r", and an id listed for "auto".
  void label_lines() {
    n3::record_subscription(
        clock_, kConfig,
        "1;" + ln3::line_id("a") + ":p-a," + ln3::line_id("b") + ":p-b," + ln3::line_id("auto") + ":p-x",
        "1;" + ln3::line_id("r") + "=backup");
  }
  static Json window(const std::string& tag, std::int64_t start) {
    return Json{{"tag", tag},
                {"link", kLink},
                {"probe_version", "client-urltest/2"},
                {"window_start", start},
                {"window_seconds", 21600},
                {"config_revision", ln3::config_revision(kConfig)},
                {"n_success", 5},
                {"delay_p90_ms", 80}};
  }
  void core_serves(const Json& windows) {
    mock_->clear_rules("core");
    mock_->on("core", reply("GET", "/zorv/n3/v1/windows", 200, dump(Json{{"enabled", true}, {"windows", windows}})));
  }
  static Json windows_of(int n, std::int64_t first = 1000) {
    Json w = Json::array();
    for (int i = 0; i < n; ++i) w.push_back(window("a", first + i));
    return w;
  }
  Result<n3::UploadReport> upload() {
    return uploader_.upload(cp(), mock_->base("cp"), "at-1", static_cast<std::uint16_t>(mock_->port("core")),
                            "core-secret");
  }
  std::vector<mockcp::Recorded> posts() const { return mock_->requests("cp"); }
  std::size_t ledger_size() const {
    return ln3::Ledger::from_json(read_text(data_dir() / "n3-ledger.json")).uploaded.size();
  }

  // The revisions' stamps and the pause after a refusal run on this clock.
  n3::Recorder recorder_{clock_};
  n3::Uploader uploader_{clock_};
};

TEST_F(N3Test, KeyedHeaderLists) {
  struct {
    const char* text;
    char sep;
    std::unordered_map<std::string, std::string> want;
  } cases[] = {
      {"1;", ':', {}},
      {"2;abcd1234:p1", ':', {}},
      {"abcd1234:p1", ':', {}},
      {"  1;abcd1234:p1  ", ':', {{"abcd1234", "p1"}}},
      {"1; abcd1234:p1", ':', {}},
      {"1;abcd1234:a:b", ':', {{"abcd1234", "a:b"}}},
      {"1;abcd1234:", ':', {}},
      {"1;abcd123:x", ':', {}},
      {"1;abcd1234:x,abcd1234:y", ':', {{"abcd1234", "y"}}},
      {"1;ABCD1234=primary,zzzz1234=x,11112222=b u", '=', {{"ABCD1234", "primary"}, {"11112222", "b u"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ln3::parse_keyed(c.text, c.sep), c.want) << c.text;
}

// The subscription download of the real client hands its headers over; the
// store keeps path ids and roles per line of that revision.
TEST_F(N3Test, SubscriptionDownloadRecordsTheLabels) {
  auto r = reply("GET", "/sub/tok", 200, kConfig);
  r.reply.headers = {{"x-zorv-path-map", "1;" + ln3::line_id("a") + ":p-a," + ln3::line_id("auto") + ":p-x"},
                     {"x-zorv-line-roles", "1;" + ln3::line_id("a") + "=primary," + ln3::line_id("r") + "=backup"}};
  mock_->on("cp", r);
  auto res = cp().fetch_subscription_full(mock_->base("cp"), "u-1", "https://x/sub/tok");
  ASSERT_TRUE(std::holds_alternative<api::SubFetch>(res));
  const std::string rev = ln3::config_revision(kConfig);
  auto text = read_text(data_dir() / "n3-revisions.json");
  auto doc = Json::parse(text);
  EXPECT_EQ(doc["revisions"][rev]["lines"],
            (Json{{"a", {{"pid", "p-a"}, {"protocol", "shadowsocks"}, {"role", "primary"}}},
                  {"r", {{"protocol", "vmess"}, {"role", "backup"}}}}));  // "auto" has no server
  EXPECT_EQ(text.find(R"({"revisions":{")"), 0u);
  EXPECT_EQ(n3::line_roles(kConfig), (std::unordered_map<std::string, std::string>{{"a", "primary"}, {"r", "backup"}}));
  EXPECT_TRUE(n3::line_roles("{}").empty());
}

TEST_F(N3Test, HeadersDecideWhetherTheStoreIsWritten) {
  const auto file = data_dir() / "n3-revisions.json";
  n3::record_subscription(clock_, kConfig, std::nullopt, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing to record: not even created
  n3::record_subscription(clock_, kConfig, std::string("2;abcd1234:p"), std::nullopt);
  EXPECT_EQ(read_text(file), R"({"revisions":{}})");  // loaded and written back, unchanged
  write_text(file, "{torn");
  n3::record_subscription(clock_, "not json", std::string("1;abcd1234:p"), std::nullopt);
  auto doc = Json::parse(read_text(file));  // a damaged store is replaced by a clean one
  EXPECT_EQ(doc["revisions"][ln3::config_revision("not json")]["lines"], Json::object());
}

// A revision is stamped with the recorder's clock when its download is
// recorded, and ages out of the store 30 days later, when the next record
// prunes it; recording it again starts its age anew.
TEST_F(N3Test, RevisionsAreStampedOnTheRecordersClock) {
  const std::string other = R"({"outbounds":[{"tag":"c","type":"vless","server":"127.0.0.1"}]})";
  const std::string other_roles = "1;" + ln3::line_id("c") + "=primary";
  auto r = reply("GET", "/sub/tok", 200, kConfig);
  r.reply.headers = {{"x-zorv-line-roles", "1;" + ln3::line_id("a") + "=primary"}};
  mock_->on("cp", r);
  clock_.advance(std::chrono::hours(1));
  const std::int64_t first = clock_.unix_seconds();
  ASSERT_TRUE(std::holds_alternative<api::SubFetch>(
      cp().fetch_subscription_full(mock_->base("cp"), "u-1", "https://x/sub/tok")));
  const std::string rev = ln3::config_revision(kConfig);
  auto stamps = [&] {
    std::map<std::string, std::int64_t> out;
    auto doc = Json::parse(read_text(data_dir() / "n3-revisions.json"));
    for (const auto& [k, v] : doc["revisions"].items()) out[k] = v["seen_at"].get<std::int64_t>();
    return out;
  };
  EXPECT_EQ(stamps(), (std::map<std::string, std::int64_t>{{rev, first}}));

  const auto month = std::chrono::seconds(30 * 24 * 3600);
  struct Step {
    const char* what;
    std::chrono::seconds move;
    bool first_kept;
  } steps[] = {
      {"exactly 30 days after the download", month, true},
      {"a second later", std::chrono::seconds(1), false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    clock_.advance(s.move);
    recorder_.record(other, std::nullopt, other_roles);
    auto now = stamps();
    EXPECT_EQ(now.count(rev), s.first_kept ? 1u : 0u);
    EXPECT_EQ(now[ln3::config_revision(other)], clock_.unix_seconds());
  }
  // Downloaded again, the first revision is back with today's stamp.
  ASSERT_TRUE(std::holds_alternative<api::SubFetch>(
      cp().fetch_subscription_full(mock_->base("cp"), "u-1", "https://x/sub/tok")));
  EXPECT_EQ(stamps()[rev], clock_.unix_seconds());
  EXPECT_EQ(n3::line_roles(kConfig), (std::unordered_map<std::string, std::string>{{"a", "primary"}}));
}

// The window's runner: a download through the app's own client records the
// labels, and the line-roles command reads them back.
TEST_F(N3Test, LineRolesThroughTheRunner) {
  auto r = reply("GET", "/sub/tok", 200, kConfig);
  r.reply.headers = {{"x-zorv-line-roles", "1;" + ln3::line_id("b") + "=primary"}};
  mock_->on("cp", r);
  auto line = [](const std::string& cmd, const Json& args) { return cmd + " " + dump(args) + "\n"; };
  auto answers = run_invoke(
      home_, line("cmd_n3_line_roles", {{"configJson", kConfig}}) +
                 line("cmd_fetch_subscription",
                      {{"apiBase", mock_->base("cp")}, {"userUuid", "u-1"}, {"subUrl", "https://x/sub/tok"}}) +
                 line("cmd_n3_line_roles", {{"configJson", kConfig}}) + line("cmd_n3_line_roles", {{"configJson", 5}}) +
                 line("cmd_n3_upload", {{"apiBase", mock_->base("cp")}, {"accessToken", "at-1"}}));
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], "ok {}");
  EXPECT_EQ(answers[1].rfind("ok ", 0), 0u) << answers[1];
  EXPECT_EQ(answers[2], R"(ok {"b":"primary"})");
  EXPECT_EQ(answers[3].rfind("err ", 0), 0u);
  // Upload on, but no core runs in the runner: nothing asked, nothing sent.
  EXPECT_EQ(answers[4], R"(ok {"disabled":false,"sent":0,"accepted":0,"duplicates":0,"skipped":""})");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "n3-revisions.json"));
}

TEST_F(N3Test, CoreMetadataFollowsTheUploadSwitch) {
  const auto cfg_path = home_ / "run" / "singbox.config.json";
  const auto meta = home_ / "run" / "singbox.config.json.n3";
  write_text(cfg_path, "{}");
  const auto state = data_dir() / "n3-acc.json";
  n3::write_core_meta(ApiTest::config(), cfg_path, kConfig, state);
  EXPECT_EQ(read_text(meta),
            R"({"revision":")" + ln3::config_revision(kConfig) + R"(","state":")" + state.string() + R"("})");
  n3::write_core_meta(ApiTest::config(), cfg_path, kConfig, std::nullopt);  // no data directory
  EXPECT_FALSE(std::filesystem::exists(meta));
  n3::write_core_meta(ApiTest::config(), cfg_path, kConfig, state);
  write_clientcfg(config(false));
  n3::write_core_meta(ApiTest::config(), cfg_path, kConfig, state);
  EXPECT_FALSE(std::filesystem::exists(meta));
  n3::write_core_meta(ApiTest::config(), cfg_path, kConfig, state);  // nothing to remove: fine
  EXPECT_FALSE(std::filesystem::exists(meta));
}

// 450 new windows: chunks of 200, 200, 50; a 500 on the second keeps the first
// chunk marked, and the next run sends only the rest; after that nothing.
TEST_F(N3Test, UploadChunksAndTheLedger) {
  label_lines();
  core_serves(windows_of(450));
  auto ok = reply("POST", "/api/v1/client/n3/summaries", 200, R"({"accepted":190,"duplicates":10})");
  ok.times = 1;
  mock_->on("cp", ok);
  auto fail = reply("POST", "/api/v1/client/n3/summaries", 500, "{}");
  fail.times = 1;
  mock_->on("cp", fail);
  mock_->on("cp", reply("POST", "/api/v1/client/n3/summaries", 200, "not json"));

  auto first = upload();
  // The core's controller asks for its secret; the windows are read with it.
  auto core_reads = mock_->requests("core");
  ASSERT_FALSE(core_reads.empty());
  EXPECT_EQ(core_reads[0].header("authorization"), "Bearer core-secret");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().outermost(), "上传观测失败 HTTP 500");
  ASSERT_EQ(posts().size(), 2u);
  EXPECT_EQ(Json::parse(posts()[0].body)["summaries"].size(), 200u);
  EXPECT_EQ(ledger_size(), 200u);

  auto second = upload();
  ASSERT_TRUE(second.ok()) << second.error().outermost();
  ASSERT_EQ(posts().size(), 4u);
  EXPECT_EQ(Json::parse(posts()[2].body)["summaries"].size(), 200u);
  EXPECT_EQ(Json::parse(posts()[3].body)["summaries"].size(), 50u);
  EXPECT_EQ(dump(second->to_json()),
            R"({"disabled":false,"sent":250,"accepted":0,"duplicates":0,"skipped":"Skipped { unknown_version: 0, )"
            R"(no_revision_meta: 0, unmapped_tag: 0, unregistered_target: 0, already_uploaded: 200 }"})");
  EXPECT_EQ(ledger_size(), 450u);
  // Nothing accepted is ever sent again.
  std::set<std::int64_t> starts;
  auto all = posts();
  for (std::size_t i : {0u, 2u, 3u}) {
    auto body = Json::parse(all[i].body);
    for (const auto& s : body["summaries"]) starts.insert(s["window_start"].get<std::int64_t>());
  }
  EXPECT_EQ(starts.size(), 450u);

  auto third = upload();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->sent, 0u);
  EXPECT_EQ(posts().size(), 4u);
}

TEST_F(N3Test, UploadPausesAfterARefusal) {
  label_lines();
  core_serves(windows_of(3));
  auto refuse = reply("POST", "/api/v1/client/n3/summaries", 403, "{}");
  refuse.times = 1;
  mock_->on("cp", refuse);
  mock_->on("cp", reply("POST", "/api/v1/client/n3/summaries", 200, R"({"accepted":3,"duplicates":0})"));
  auto refused = upload();
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused->disabled);
  EXPECT_EQ(refused->sent, 0u);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "n3-ledger.json"));  // nothing marked
  const auto asked = mock_->requests("core").size();

  auto paused = upload();
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(dump(paused->to_json()), R"({"disabled":false,"sent":0,"accepted":0,"duplicates":0,"skipped":""})");
  EXPECT_EQ(mock_->requests("core").size(), asked);  // the core is not even asked
  EXPECT_EQ(posts().size(), 1u);

  clock_.advance(std::chrono::seconds(n3::kPauseAfterRefusalSecs - 1));
  auto still = upload();
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->sent, 0u);
  EXPECT_EQ(mock_->requests("core").size(), asked);
  clock_.advance(std::chrono::seconds(1));  // six hours after the refusal
  auto later = upload();
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->sent, 3u);
  EXPECT_EQ(later->accepted, 3u);
}

TEST_F(N3Test, UploadSkipsWhatCannotBeNamed) {
  label_lines();
  Json w = Json::array();
  auto old = window("a", 1);
  old["probe_version"] = "client-urltest/1";
  auto hourly = window("a", 2);
  hourly["window_seconds"] = 3600;
  auto unknown_rev = window("a", 3);
  unknown_rev["config_revision"] = ln3::config_revision("other");
  auto role_only = window("r", 4);
  auto group = window("auto", 5);
  auto elsewhere = window("a", 6);
  elsewhere["link"] = "https://probe.test/other";
  for (const auto& x : {old, hourly, unknown_rev, role_only, group, elsewhere, window("b", 7)}) w.push_back(x);
  core_serves(w);
  mock_->on("cp", reply("POST", "/api/v1/client/n3/summaries", 200, R"({"accepted":1,"duplicates":-2})"));
  auto r = upload();
  ASSERT_TRUE(r.ok()) << r.error().outermost();
  EXPECT_EQ(r->skipped,
            "Skipped { unknown_version: 2, no_revision_meta: 1, unmapped_tag: 2, unregistered_target: 1, "
            "already_uploaded: 0 }");
  EXPECT_EQ(r->accepted, 1u);
  EXPECT_EQ(r->duplicates, 0u);
  auto all = posts();
  ASSERT_EQ(all.size(), 1u);
  const auto& body = all[0].body;
  EXPECT_EQ(body.find(R"({"client_version":")" + std::string(identity::kVersion) +
                      R"(","platform":"desktop","summaries":[{"config_revision":)"),
            0u)
      << body;
  auto s = Json::parse(body)["summaries"][0];
  EXPECT_EQ(s["pid"], "p-b");
  EXPECT_EQ(s["protocol"], "trojan");
  EXPECT_EQ(s["target_id"], "t1");
  EXPECT_TRUE(s["delay_p50_ms"].is_null());
  EXPECT_EQ(s["delay_p90_ms"], 80);
  EXPECT_EQ(s["n_timeout"], 0);
  EXPECT_EQ(s.size(), 20u);
}

TEST_F(N3Test, UploadAnswersWithoutSending) {
  label_lines();
  auto missing_link = window("a", 1);
  missing_link.erase("link");
  auto twice = dump(Json{{"windows", Json::array()}});
  twice.insert(1, R"("enabled":true,"enabled":false,)");
  struct {
    const char* name;
    Json clientcfg;
    int core_status;
    std::string core_body;
    bool ok;
    std::string answer;  // the report, or the start of the error text
  } cases[] = {
      {"switched off", config(false), 200, dump(Json{{"windows", windows_of(1)}}), true,
       R"({"disabled":true,"sent":0,"accepted":0,"duplicates":0,"skipped":""})"},
      {"controller 404", config(true), 404, "", true,
       R"({"disabled":false,"sent":0,"accepted":0,"duplicates":0,"skipped":""})"},
      {"no targets", config(true, false), 200, dump(Json{{"windows", windows_of(2)}}), true,
       R"({"disabled":false,"sent":0,"accepted":0,"duplicates":0,"skipped":"Skipped { unknown_version: 0, no_revision_meta: 0, unmapped_tag: 0, unregistered_target: 2, already_uploaded: 0 }"})"},
      {"empty snapshot", config(true), 200, "{}", true,
       R"({"disabled":false,"sent":0,"accepted":0,"duplicates":0,"skipped":"Skipped { unknown_version: 0, no_revision_meta: 0, unmapped_tag: 0, unregistered_target: 0, already_uploaded: 0 }"})"},
      {"window without link", config(true), 200, dump(Json{{"windows", {missing_link}}}), false,
       "missing field `link`"},
      {"member twice", config(true), 200, twice, false, ""},
      {"not json", config(true), 500, "<html>", false, ""},
  };
  for (const auto& c : cases) {
    write_clientcfg(c.clientcfg);
    mock_->clear_rules("core");
    mock_->on("core", reply("GET", "/zorv/n3/v1/windows", c.core_status, c.core_body));
    auto r = upload();
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(dump(r->to_json()), c.answer) << c.name;
    } else {
      EXPECT_FALSE(r.error().outermost().empty()) << c.name;
      EXPECT_EQ(r.error().outermost().rfind(c.answer, 0), 0u) << c.name << ": " << r.error().outermost();
    }
  }
  EXPECT_TRUE(posts().empty());
  // No core running: nothing asked.
  mock_->clear_requests();
  auto none = uploader_.upload(cp(), mock_->base("cp"), "at-1", std::nullopt, "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->skipped, "");
  EXPECT_TRUE(mock_->requests("core").empty());
}

}  // namespace
}  // namespace zorv::test
