// Smart connect end to end: one headless runner per case, fed through a FIFO,
// with the real core, shadowsocks lines (ss-server) whose outgoing traffic
// leaves from 127.0.0.2, and the mock control plane, whose subscription answer
// each case sets.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/data_dir.h"
#include "fake_clock.h"
#include "mock.h"
#include "postconnect/refresh.h"
#include "singbox/engine.h"

#include "harness.h"

namespace {
using namespace zorv::smarttest;

enum class Cp { Healthy, Refusing, Hanging, Html, ServerError, Unauthorized };

class SmartConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(live_.start()) << "ss-server did not come up";
    ASSERT_TRUE(live2_.start()) << "ss-server did not come up";
  }
  static void TearDownTestSuite() {
    live_.stop();
    live2_.stop();
  }
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zorv-smart-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (auto d : {"home", "config", "data", "cache", "tmp"}) fs::create_directories(root_ / d);
    mock_ = std::make_unique<mockcp::Server>(ZORV_TEST_PKI);
    mock_->add_https("cp");
    mock_->add_blackhole("hole");
    refused_ = "https://127.0.0.1:" + std::to_string(mockcp::closed_port());
    mock_->add_http("site");
    mock_->on("site", mockcp::Rule{"*", "/generate_204", mockcp::Reply{204, {}, "", "text/plain"}});
    mock_->on("site", mockcp::Rule{"*", "/*", mockcp::Reply{200, {}, "hello through the line", "text/plain"}});
    mock_->on(
        "cp",
        mockcp::Rule{"*", "/sub/*", {}, 0, false, -1, [this](const mockcp::Recorded& r) {
                       std::unique_lock lk(mu_);
                       bool backup = r.query.find("backup=1") != std::string::npos;
                       if (backup) return mockcp::Reply{200, {}, backup_body_, "application/json"};
                       if (cp_ == Cp::Healthy && !etag_.empty() && r.header("if-none-match") == etag_)
                         return mockcp::Reply{304, {}, "", "text/plain"};
                       if (hold_) {
                         held_ = true;
                         held_cv_.notify_all();
                         held_cv_.wait(lk, [this] { return !hold_; });
                         held_ = false;
                       }
                       switch (cp_) {
                         case Cp::Html:
                           return mockcp::Reply{200, {}, "<html><body>maintenance</body></html>", "text/html"};
                         case Cp::ServerError:
                           return mockcp::Reply{503, {}, "upstream down", "text/plain"};
                         case Cp::Unauthorized:
                           return mockcp::Reply{401, {}, R"({"error":{"message":"订阅已失效"}})", "application/json"};
                         default:
                           mockcp::Reply rep{
                               200,
                               {{"subscription-userinfo", "upload=1; download=2; total=3; expire=1893456000"}},
                               body_,
                               "application/json"};
                           if (!etag_.empty()) rep.headers.emplace_back("ETag", etag_);
                           return rep;
                       }
                     }});
    std::ofstream(data_dir() / "clientcfg.json") << json{
        {"disabled_seeds", seeds()},
        {"api_connect_timeout_ms", 1000},
        {"egress_probe_urls",
         {site_by_name() + "/generate_204"}}}.dump();
  }
  void TearDown() override {
    release();
    mock_->stop();
    fs::remove_all(root_);
  }
  // Holds every later answer to a subscription download until release().
  void hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    held_cv_.notify_all();
  }
  // True once a download is held.
  bool download_held() {
    std::unique_lock lk(mu_);
    return held_cv_.wait_for(lk, std::chrono::seconds(20), [this] { return held_; });
  }
  // The test site by name: the client sends private addresses such as 127.0.0.1
  // straight out, not through a line, whatever the subscription's route holds, so
  // only a name reaches the site through the line (and finds a dead line dead).
  std::string site_by_name() const {
    std::string site = mock_->base("site");
    return site.replace(site.find("127.0.0.1"), 9, "localhost");
  }
  static json seeds() {
    return json::array(
        {"https://localhost:18602", "https://localhost:18603", "https://127.0.0.1:18604", "https://127.0.0.1:18605"});
  }
  fs::path home() const { return root_ / "home"; }
  fs::path data_dir() const {
    fs::create_directories(home() / ".zorvshield");
    return home() / ".zorvshield";
  }
  void set_cp(Cp cp, std::string body = "") {
    std::lock_guard lk(mu_);
    cp_ = cp;
    if (!body.empty()) body_ = std::move(body);
  }
  void set_backup(std::string body) {
    std::lock_guard lk(mu_);
    backup_body_ = std::move(body);
  }
  std::string base_for(Cp cp) const {
    if (cp == Cp::Refusing) return refused_;
    if (cp == Cp::Hanging) return mock_->base("hole");
    return mock_->base("cp");
  }
  json args(Cp cp, const std::string& mode = "connect", json preferred = nullptr, const char* user = kUser) {
    return {{"args",
             {{"api_base", base_for(cp)},
              {"user_uuid", user},
              {"tun_mode", false},
              {"preferred_tag", preferred},
              {"mode", mode}}}};
  }
  std::unique_ptr<Runner> runner() { return std::make_unique<Runner>(root_, home().string()); }
  // A GET through the local proxy to the site; the peer the site saw.
  std::string fetch_through(uint16_t port) {
    mock_->clear_requests();
    std::string cmd =
        "curl -s -m 5 --noproxy '' -x http://127.0.0.1:" + std::to_string(port) + " " + site_by_name() + "/hello";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256] = {0};
    std::string body;
    while (std::fgets(buf, sizeof buf, p)) body += buf;
    ::pclose(p);
    if (body != "hello through the line") return "no answer: " + body;
    for (const auto& r : mock_->requests("site"))
      if (r.path == "/hello") return r.peer;
    return "not seen";
  }

  static inline Line live_, live2_;
  fs::path root_;
  std::unique_ptr<mockcp::Server> mock_;
  std::string refused_;
  std::mutex mu_;
  Cp cp_ = Cp::Healthy;
  std::string body_ = subscription({{"hk-1", live_.port}, {"hk-2", live2_.port}});
  std::string backup_body_ = "{}";
  std::string etag_;
  bool hold_ = false;
  bool held_ = false;
  std::condition_variable held_cv_;
};

// The client as the application has it while no core runs.
class NoCore final : public zorv::api::LocalCore {
 public:
  bool core_connected() const override { return false; }
  uint16_t listen_port() const override { return 0; }
  std::vector<std::string> bundled_ruleset_tags() const override { return {}; }
};

// The refresh runs in this process against the runner's data directory, as
// the application would run it a few seconds after the connect. Its client
// and engine are on a clock that only the test moves, so no time-out or
// pause of theirs passes while the machine is slow.
class Refresh : public SmartConnect {
 protected:
  void SetUp() override {
    SmartConnect::SetUp();
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    config_ = std::make_unique<zorv::api::ClientConfig>();
    engine_ = std::make_unique<zorv::singbox::Engine>(*config_, clock_);
    zorv::api::ClientOptions options;
    options.clock = &clock_;
    client_ = std::make_unique<zorv::api::Client>(core_, *config_, options);
    refresher_ = std::make_unique<zorv::postconnect::Refresher>(
        *client_, engine(),
        [this](std::string_view o, std::string_view reason) {
          std::lock_guard lk(mu_);
          events_.push_back(std::string(o) + "/" + std::string(reason));
        },
        ZORV_CORE_BIN);
  }
  void TearDown() override {
    refresher_.reset();
    client_.reset();
    engine_.reset();
    config_.reset();
    SmartConnect::TearDown();
  }
  zorv::singbox::Engine& engine() { return *engine_; }
  zorv::postconnect::RefreshOutcome refresh() {
    return refresher_->run_refresh(
        {mock_->base("cp"), kUser, std::nullopt, zorv::postconnect::RefreshReason::Connected});
  }
  std::string pending_bytes() {
    std::ifstream in(data_dir() / "lkgc-pending.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  NoCore core_;
  zorv::test::FakeClock clock_;
  std::unique_ptr<zorv::api::ClientConfig> config_;
  std::unique_ptr<zorv::singbox::Engine> engine_;
  std::unique_ptr<zorv::api::Client> client_;
  std::unique_ptr<zorv::postconnect::Refresher> refresher_;
  std::vector<std::string> events_;
};

TEST_F(SmartConnect, LiveThenSealedCopyForEveryUnreachableControlPlane) {
  auto r = runner();
  auto a = r->call("cmd_connect_smart", args(Cp::Healthy));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["connected"], true) << a.value;
  EXPECT_EQ(a.value["source"], "LIVE_CONFIG");
  EXPECT_EQ(a.value["promoted"], true);
  EXPECT_EQ(a.value["lkgc_slot"], nullptr);
  EXPECT_EQ(a.value["backup"], false);
  auto port = r->call("cmd_current_port");
  ASSERT_TRUE(port.ok);
  EXPECT_EQ(fetch_through(port.value.get<uint16_t>()), "127.0.0.2") << "traffic did not leave through the line";
  auto st = r->call("cmd_lkgc_status", {{"userUuid", kUser}});
  EXPECT_EQ(st.value["present"], true) << st.value;
  EXPECT_EQ(st.value["slot"], "current");
  EXPECT_EQ(st.value["node_count"], 2);
  EXPECT_EQ(st.value["last_working_tag"], a.value["tag"]);
  EXPECT_EQ(r->call("cmd_lkgc_config", {{"userUuid", kUser}}).value, body_);

  for (Cp cp : {Cp::Refusing, Cp::Html, Cp::ServerError, Cp::Hanging}) {
    SCOPED_TRACE(static_cast<int>(cp));
    ASSERT_TRUE(r->call("cmd_disconnect").ok);
    set_cp(cp);
    auto off = r->call("cmd_connect_smart", args(cp));
    ASSERT_TRUE(off.ok) << off.value;
    EXPECT_EQ(off.value["connected"], true) << off.value;
    EXPECT_EQ(off.value["source"], "LKGC");
    EXPECT_EQ(off.value["promoted"], false);
    // The app refreshes the subscription 5-15 s after each connect; on a slow
    // run that refresh can already have sealed a newer copy as "pending",
    // which is tried first. Either sealed copy is the right answer.
    EXPECT_TRUE(off.value["lkgc_slot"] == "current" || off.value["lkgc_slot"] == "pending") << off.value;
    EXPECT_EQ(off.value["telemetry"]["offline_connection_success"], true);
    port = r->call("cmd_current_port");
    EXPECT_EQ(fetch_through(port.value.get<uint16_t>()), "127.0.0.2");
  }

  // Each connect queued its telemetry event, the offline ones marked as such.
  {
    std::ifstream in(data_dir() / "telemetry.json");
    json q = json::parse(in, nullptr, false);
    if (q.is_object() && q.contains("events")) q = q["events"];
    int outcomes = 0, offline = 0;
    for (const auto& e : q.is_array() ? q : json::array()) {
      if (e.value("kind", "") != "connect_outcome") continue;
      ++outcomes;
      offline += e.value("offline_connection_success", false) ? 1 : 0;
    }
    EXPECT_EQ(outcomes, 5) << q;
    EXPECT_EQ(offline, 4);
  }

  ASSERT_TRUE(r->call("cmd_disconnect").ok);
  set_cp(Cp::Unauthorized);
  auto rej = r->call("cmd_connect_smart", args(Cp::Unauthorized));
  ASSERT_TRUE(rej.ok) << rej.value;
  EXPECT_EQ(rej.value["connected"], false);
  EXPECT_EQ(rej.value["stage"], "ControlPlaneRejected") << rej.value;
  EXPECT_EQ(r->call("cmd_is_connected").value, false) << "a rejected connect started the core";
  bool logged = false;
  for (const auto& l : r->log())
    logged |= l.find("connect flow: failed stage=ControlPlaneRejected") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(SmartConnect, NoDataDirectoryIsTheOnlyAnswer) {
  Runner r(root_, "");
  auto a = r.call("cmd_connect_smart", args(Cp::Healthy));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "no data dir");
  EXPECT_TRUE(mock_->requests("cp").empty()) << "the flow ran without a store";
  EXPECT_EQ(r.call("cmd_lkgc_wipe").value, "no data dir");
  auto st = r.call("cmd_lkgc_status", {{"userUuid", kUser}});
  EXPECT_EQ(st.value["key_backend"], "none");
  EXPECT_EQ(st.value["error"], "no data dir");
}

TEST_F(SmartConnect, DeadLinesRescueToAutoThenBackup) {
  const int dead = mockcp::closed_port();
  auto r = runner();
  // The chosen line is dead; "auto" (over the live one first) carries.
  set_cp(Cp::Healthy, subscription({{"hk-1", live_.port}, {"jp-dead", dead}}));
  auto a = r->call("cmd_connect_smart", args(Cp::Healthy, "connect", "jp-dead"));
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["connected"], true) << a.value;
  EXPECT_EQ(a.value["tag"], "auto");
  EXPECT_EQ(a.value["rescued_to_auto"], true);
  ASSERT_TRUE(r->call("cmd_disconnect").ok);

  ASSERT_TRUE(r->call("cmd_connect_smart", args(Cp::Healthy)).ok);
  ASSERT_TRUE(r->call("cmd_disconnect").ok);

  // Every line dead, the stored copy included (the same lines): nothing
  // passes; the backup lines do.
  Line mine;
  ASSERT_TRUE(mine.start());
  set_cp(Cp::Healthy, subscription({{"my-1", mine.port}}));
  ASSERT_EQ(r->call("cmd_connect_smart", args(Cp::Healthy)).value["connected"], true);
  ASSERT_TRUE(r->call("cmd_disconnect").ok);
  mine.stop();
  set_backup(subscription({{"bk-1", live_.port}}));
  auto none = r->call("cmd_connect_smart", args(Cp::Healthy));
  ASSERT_TRUE(none.ok) << none.value;
  EXPECT_EQ(none.value["connected"], false);
  EXPECT_EQ(none.value["stage"], "NoNodeReachable") << none.value;
  EXPECT_EQ(r->call("cmd_is_connected").value, false);
  auto b = r->call("cmd_connect_backup", args(Cp::Healthy));
  ASSERT_TRUE(b.ok) << b.value;
  EXPECT_EQ(b.value["connected"], true) << b.value;
  EXPECT_EQ(b.value["tag"], "auto");
  EXPECT_EQ(b.value["backup"], true);
  bool backup_asked = false;
  for (const auto& q : mock_->requests("cp")) backup_asked |= q.query.find("&backup=1") != std::string::npos;
  EXPECT_TRUE(backup_asked);
  auto port = r->call("cmd_current_port");
  EXPECT_EQ(fetch_through(port.value.get<uint16_t>()), "127.0.0.2");
  // The backup configuration is the one a reconnect uses.
  ASSERT_TRUE(r->call("cmd_disconnect").ok);
  set_cp(Cp::Unauthorized);
  auto re = r->call("cmd_connect_smart", args(Cp::Unauthorized, "reconnect"));
  EXPECT_EQ(re.value["connected"], true) << re.value;
  EXPECT_EQ(re.value["source"], "LIVE_CONFIG");
  EXPECT_EQ(re.value["tag"], "auto");
}

TEST_F(SmartConnect, ReconnectBelongsToTheAccountThatConnected) {
  {
    // Nothing active and nothing stored.
    auto r = runner();
    auto a = r->call("cmd_connect_smart", args(Cp::Healthy, "reconnect"));
    EXPECT_EQ(a.value["stage"], "NoLkgc") << a.value;
    EXPECT_EQ(a.value["reason"], "no active config and no LKGC");
    ASSERT_TRUE(r->call("cmd_connect_smart", args(Cp::Healthy)).value["connected"] == true);
    ASSERT_TRUE(r->call("cmd_disconnect").ok);
    // Active configuration of this run: live source, nothing from the store.
    set_cp(Cp::Unauthorized);
    auto re = r->call("cmd_connect_smart", args(Cp::Unauthorized, "reconnect"));
    EXPECT_EQ(re.value["connected"], true) << re.value;
    EXPECT_EQ(re.value["source"], "LIVE_CONFIG");
    EXPECT_EQ(re.value["lkgc_slot"], nullptr);
    ASSERT_TRUE(r->call("cmd_disconnect").ok);
    // Another account signed in on the same run: the first account's lines
    // are not its to start (and the stored copy is not its either).
    auto other = r->call("cmd_connect_smart", args(Cp::Unauthorized, "reconnect", nullptr, kOtherUser));
    EXPECT_EQ(other.value["connected"], false) << other.value;
    EXPECT_EQ(other.value["stage"], "LkgcUnusable");
    EXPECT_EQ(other.value["reason"], "account mismatch");
    EXPECT_EQ(r->call("cmd_is_connected").value, false);
    // "Reconnect" in another letter case is a fresh connect.
    auto fresh = r->call("cmd_connect_smart", args(Cp::Unauthorized, "Reconnect"));
    EXPECT_EQ(fresh.value["stage"], "ControlPlaneRejected") << fresh.value;
  }
  // A new run: nothing active, the stored copy carries the reconnect.
  auto r = runner();
  auto a = r->call("cmd_connect_smart", args(Cp::Unauthorized, "reconnect"));
  EXPECT_EQ(a.value["connected"], true) << a.value;
  EXPECT_EQ(a.value["source"], "LKGC");
  EXPECT_EQ(a.value["lkgc_slot"], "current");
}

TEST_F(SmartConnect, StoredConfigurationCommandsAroundConnectAndWipe) {
  auto r = runner();
  auto st = r->call("cmd_lkgc_status", {{"userUuid", kUser}});
  ASSERT_TRUE(st.ok) << st.value;
  EXPECT_EQ(st.value.dump(),
            json::parse(R"({"present":false,"slot":null,"fetched_at":null,"last_successful_connection_at":null,)"
                        R"("verified_at":null,"node_count":0,"last_working_tag":null,"client_version":null,)"
                        R"("schema_version":null,"error":null,"key_backend":"file-0600"})")
                .dump());
  EXPECT_EQ(r->call("cmd_lkgc_config", {{"userUuid", kUser}}).value, nullptr);
  ASSERT_EQ(r->call("cmd_connect_smart", args(Cp::Healthy)).value["connected"], true);
  st = r->call("cmd_lkgc_status", {{"userUuid", kUser}});
  EXPECT_EQ(st.value["present"], true);
  EXPECT_EQ(st.value["schema_version"], 1);
  EXPECT_TRUE(st.value["fetched_at"].is_number_integer());
  EXPECT_EQ(r->call("cmd_lkgc_status", {{"userUuid", kOtherUser}}).value["present"], false);
  ASSERT_TRUE(r->call("cmd_disconnect").ok);
  ASSERT_TRUE(fs::exists(data_dir() / "lkgc.key"));

  auto w = r->call("cmd_lkgc_wipe");
  EXPECT_TRUE(w.ok) << w.value;
  EXPECT_FALSE(fs::exists(data_dir() / "lkgc.key"));
  EXPECT_FALSE(fs::exists(data_dir() / "lkgc-current.bin"));
  EXPECT_EQ(r->call("cmd_lkgc_config", {{"userUuid", kUser}}).value, nullptr);
  // The active configuration went with it.
  set_cp(Cp::Refusing);
  auto re = r->call("cmd_connect_smart", args(Cp::Refusing, "reconnect"));
  EXPECT_EQ(re.value["stage"], "NoLkgc") << re.value;
}

TEST_F(Refresh, PendingCopyIsTriedFirstDroppedOnceOrPromoted) {
  using zorv::postconnect::RefreshOutcome;
  // Before any connect there is no CURRENT to build a PENDING copy from.
  set_cp(Cp::Healthy);
  EXPECT_EQ(refresh(), RefreshOutcome::Rejected);
  EXPECT_FALSE(fs::exists(data_dir() / "lkgc-pending.bin"));
  {
    auto r = runner();
    ASSERT_EQ(r->call("cmd_connect_smart", args(Cp::Healthy)).value["connected"], true);
    ASSERT_TRUE(r->call("cmd_disconnect").ok);
  }
  // A changed subscription: only the second line, with an ETag.
  const std::string second = subscription({{"hk-2", live2_.port}});
  {
    std::lock_guard lk(mu_);
    body_ = second;
    etag_ = "\"rev-2\"";
  }
  EXPECT_EQ(refresh(), RefreshOutcome::PendingSaved);
  const std::string saved = pending_bytes();
  ASSERT_FALSE(saved.empty());
  // Unchanged on the server: 304 and nothing written.
  EXPECT_EQ(refresh(), RefreshOutcome::NotModified);
  EXPECT_EQ(pending_bytes(), saved);
  EXPECT_EQ(mock_->requests("cp").back().header("if-none-match"), "\"rev-2\"");
  // One run at a time: a second run while one waits for its answer is skipped.
  {
    std::lock_guard lk(mu_);
    etag_.clear();
  }
  hold();
  std::thread first([this] { EXPECT_EQ(refresh(), RefreshOutcome::PendingSaved); });
  EXPECT_TRUE(download_held());
  EXPECT_TRUE(refresher_->running());
  EXPECT_EQ(refresh(), RefreshOutcome::Skipped);
  release();
  first.join();
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(events_, (std::vector<std::string>{"rejected/connected", "pending_saved/connected",
                                                 "not_modified/connected", "pending_saved/connected"}));
  }
  // No check file is left in the temporary directory.
  for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp"))
    EXPECT_EQ(e.path().filename().string().find("zorv-check-"), std::string::npos) << e.path();

  // Offline, the PENDING copy goes first and, working, becomes CURRENT.
  {
    auto r = runner();
    auto a = r->call("cmd_connect_smart", args(Cp::Refusing));
    EXPECT_EQ(a.value["connected"], true) << a.value;
    EXPECT_EQ(a.value["source"], "LKGC");
    EXPECT_EQ(a.value["lkgc_slot"], "pending");
    EXPECT_EQ(a.value["tag"], "auto");
    EXPECT_EQ(r->call("cmd_lkgc_config", {{"userUuid", kUser}}).value, second);
    ASSERT_TRUE(r->call("cmd_disconnect").ok);
  }
  EXPECT_FALSE(fs::exists(data_dir() / "lkgc-pending.bin"));

  // A PENDING copy whose lines are dead is dropped once; the CURRENT one carries.
  set_cp(Cp::Healthy, subscription({{"dead-1", mockcp::closed_port()}}));
  EXPECT_EQ(refresh(), RefreshOutcome::PendingSaved);
  auto r = runner();
  auto a = r->call("cmd_connect_smart", args(Cp::Refusing));
  EXPECT_EQ(a.value["connected"], true) << a.value;
  EXPECT_EQ(a.value["telemetry"]["pending_rejected"], true);
  EXPECT_EQ(a.value["lkgc_slot"], "current");
  // The configuration that carried is the promoted one, with only the second line.
  EXPECT_EQ(r->call("cmd_lkgc_config", {{"userUuid", kUser}}).value, second);
  EXPECT_FALSE(fs::exists(data_dir() / "lkgc-pending.bin"));
}

}  // namespace
