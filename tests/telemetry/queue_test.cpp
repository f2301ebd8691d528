// The telemetry queue: the two event forms, the 50-event cap, the stored file,
// and the flush against the mock control plane, with records arriving while a
// flush is out.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <thread>

#include "base/identity.h"
#include "fixture.h"
#include "lkgc/n3.h"
#include "telemetry/queue.h"

namespace zorv::test {
namespace {

using telemetry::Event;

std::vector<std::string> keys_of(const OJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

const std::vector<std::string> kAlways = {"kind",
                                          "at",
                                          "client_version",
                                          "connection_source",
                                          "controlplane_failure_reason",
                                          "endpoint_attempt_count",
                                          "lkgc_age_secs",
                                          "offline_connection_success",
                                          "offline_connection_failure",
                                          "candidate_rejected",
                                          "stage"};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TelemetryTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    new_queue();
    write_clientcfg(no_seeds());
    mock_->add_https("cp");
    commands::register_telemetry(*table_, *client_, *queue_);
  }
  void TearDown() override {
    table_.reset();
    queue_.reset();
    ApiTest::TearDown();
  }
  // A new queue over the same data directory, as a new process would start.
  void new_queue() { queue_ = std::make_unique<telemetry::Queue>(config()); }
  telemetry::Queue& queue() { return *queue_; }
  Answer flush() { return invoke("cmd_telemetry_flush", {{"apiBase", mock_->base("cp")}, {"accessToken", "at-1"}}); }
  std::unique_ptr<telemetry::Queue> queue_;
  std::filesystem::path queue_file() const { return data_dir() / "telemetry.json"; }
  // The events of the queue file, in the file's order, as reasons of refresh events.
  std::vector<std::string> file_reasons() const {
    std::vector<std::string> out;
    for (const auto& e : Json::parse(read_text(queue_file()))) out.push_back(e.value("refresh_reason", "?"));
    return out;
  }
  std::vector<mockcp::Recorded> posts() const { return mock_->requests("cp"); }
};

TEST_F(TelemetryTest, EventFormsKeepTheirKeyOrders) {
  lkgc::Telemetry t;
  t.connection_source = lkgc::Source::Lkgc;
  t.controlplane_failure_reason = lkgc::FailureClass::Timeout;
  t.endpoint_attempt_count = 3;
  t.lkgc_age_secs = 120;
  t.offline_connection_success = true;
  lkgc::Telemetry rejected = t;
  rejected.pending_rejected = true;
  const lkgc::ConnectResult ok = lkgc::Connected{"auto"};
  const lkgc::ConnectResult failed = lkgc::Failed{lkgc::FailStage::NoLkgc, "none"};
  const std::string cfg = R"({"outbounds":[]})";
  struct Case {
    const char* name;
    Event event;
    std::vector<std::string> keys;
  } cases[] = {
      {"switch off, connected", telemetry::outcome_event(t, ok, 10, cfg, false), plus(kAlways, {"platform"})},
      {"switch off, pending rejected", telemetry::outcome_event(rejected, ok, 10, cfg, false),
       plus(kAlways, {"pending_rejected", "platform"})},
      {"switch on, connected with configuration", telemetry::outcome_event(t, ok, 10, cfg, true),
       plus(kAlways, {"platform", "event_id", "result", "elapsed_bucket", "config_revision"})},
      {"switch on, failed without configuration", telemetry::outcome_event(t, failed, 10, std::nullopt, true),
       plus(kAlways, {"platform", "event_id", "result", "platform_detail", "elapsed_bucket"})},
  };
  for (const auto& c : cases) {
    auto q = telemetry::to_queue_json(c.event);
    EXPECT_EQ(keys_of(q), c.keys) << c.name;
    auto sorted = c.keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys_of(telemetry::to_body_json(c.event)), sorted) << c.name;
    EXPECT_EQ(telemetry::event_from_json(Json::parse(dump(q))), c.event) << c.name;
  }
  auto on_ok = telemetry::to_queue_json(cases[2].event);
  EXPECT_EQ(on_ok["connection_source"], "LKGC");
  EXPECT_EQ(on_ok["controlplane_failure_reason"], "timeout");
  EXPECT_TRUE(on_ok["stage"].is_null());
  EXPECT_EQ(on_ok["config_revision"], lkgc::n3::config_revision(cfg));
  EXPECT_EQ(on_ok["event_id"].get<std::string>().size(), 32u);
  auto on_failed = telemetry::to_queue_json(cases[3].event);
  EXPECT_EQ(on_failed["stage"], "NoLkgc");
  EXPECT_EQ(on_failed["platform_detail"], "NoLkgc");
}

TEST_F(TelemetryTest, ElapsedBuckets) {
  struct {
    std::uint64_t ms;
    const char* bucket;
  } cases[] = {{0, "lt1s"},     {999, "lt1s"},     {1000, "1_3s"},    {2999, "1_3s"},  {3000, "3_10s"},
               {9999, "3_10s"}, {10000, "10_30s"}, {29999, "10_30s"}, {30000, "gt30s"}};
  for (auto c : cases) EXPECT_EQ(telemetry::elapsed_bucket(c.ms), c.bucket) << c.ms;
}

TEST_F(TelemetryTest, RecordsFollowTheSwitchAndTheRefreshForm) {
  lkgc::Telemetry t;
  queue().record_outcome(t, lkgc::Connected{"auto"}, 1500, std::string("{}"));
  write_clientcfg(
      Json{{"disabled_seeds", deploy::get_strings("seed_bases")}, {"n3", {{"events", {{"desktop", true}}}}}});
  queue().record_outcome(t, lkgc::Connected{"auto"}, 1500, std::string("{}"));
  queue().record_refresh("applied", "etag_changed");
  auto file = OJson::parse(read_text(queue_file()));
  ASSERT_EQ(file.size(), 3u);
  EXPECT_FALSE(file[0].contains("elapsed_bucket"));
  EXPECT_EQ(file[1]["elapsed_bucket"], "1_3s");
  EXPECT_EQ(keys_of(file[2]), plus(kAlways, {"refresh_outcome", "refresh_reason", "platform"}));
  EXPECT_EQ(file[2]["endpoint_attempt_count"], 0);
  EXPECT_EQ(file[2]["client_version"], std::string(identity::kVersion));
  EXPECT_EQ(file[2]["offline_connection_success"], false);
  EXPECT_TRUE(file[2]["connection_source"].is_null());
}

TEST_F(TelemetryTest, TheQueueKeepsTheNewestFifty) {
  for (int i = 0; i < 51; ++i) queue().record_refresh("applied", std::to_string(i));
  auto reasons = file_reasons();
  ASSERT_EQ(reasons.size(), 50u);
  EXPECT_EQ(reasons.front(), "1");
  EXPECT_EQ(reasons.back(), "50");
  new_queue();  // a new process reads the file
  EXPECT_EQ(queue().load().size(), 50u);
}

TEST_F(TelemetryTest, StoredQueueIsReadWholeOrNotAtAll) {
  const std::string good = R"({"kind":"config_refresh","at":5,"client_version":"1","endpoint_attempt_count":0,)"
                           R"("offline_connection_success":false,"offline_connection_failure":false)";
  struct {
    const char* name;
    std::string text;
    std::size_t events;
  } cases[] = {
      {"no platform, unknown key", "[" + good + R"(,"extra":1}])", 1},
      {"null optional", "[" + good + R"(,"stage":null}])", 1},
      {"no endpoint_attempt_count",
       R"([{"kind":"k","at":5,"client_version":"1","offline_connection_success":false,)"
       R"("offline_connection_failure":false}, )" +
           good + "}]",
       0},
      {"wrong type", "[" + good + R"(,"stage":7}])", 0},
      {"negative at",
       R"([{"kind":"k","at":-1,"client_version":"1","endpoint_attempt_count":0,)"
       R"("offline_connection_success":false,"offline_connection_failure":false}])",
       0},
      {"torn", "[" + good + ",", 0},
      {"object", good + "}", 0},
  };
  for (const auto& c : cases) {
    write_text(queue_file(), c.text);
    new_queue();
    EXPECT_EQ(queue().load().size(), c.events) << c.name;
  }
  // After an unreadable file the next record starts the queue afresh.
  queue().record_refresh("applied", "x");
  EXPECT_EQ(file_reasons(), std::vector<std::string>{"x"});
}

TEST_F(TelemetryTest, TheFileIsReplacedNotRewrittenInPlace) {
  queue().record_refresh("applied", "a");
  struct stat before {};
  ASSERT_EQ(::stat(queue_file().c_str(), &before), 0);
  queue().record_refresh("applied", "b");
  struct stat after {};
  ASSERT_EQ(::stat(queue_file().c_str(), &after), 0);
  // A new inode: the new list went to another file, moved over the old one, so
  // a crash mid-write cannot leave a torn queue.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(file_reasons(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TelemetryTest, FlushSendsSortedEventsAndKeepsThemOnFailure) {
  EXPECT_EQ(flush().json, "0");
  EXPECT_TRUE(posts().empty());  // an empty queue sends nothing

  mockcp::Rule refuse = reply("POST", "/api/v1/client/events", 503, R"({"error":{"message":"busy"}})");
  refuse.times = 1;
  mock_->on("cp", refuse);
  mock_->on("cp", reply("POST", "/api/v1/client/events", 200, "{}"));
  queue().record_refresh("applied", "first");
  auto failed = flush();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(file_reasons(), std::vector<std::string>{"first"});

  queue().record_refresh("applied", "second");
  auto sent = flush();
  ASSERT_TRUE(sent.ok) << sent.json;
  EXPECT_EQ(sent.json, "2");
  auto all = posts();
  ASSERT_EQ(all.size(), 2u);
  const auto& req = all[1];
  EXPECT_EQ(req.header("authorization"), "Bearer at-1");
  // The body's objects keep their keys in byte order, as sent.
  EXPECT_EQ(req.body.find(R"({"events":[{"at":)"), 0u) << req.body;
  auto body = Json::parse(req.body);
  ASSERT_EQ(body["events"].size(), 2u);
  EXPECT_EQ(body["events"][0]["refresh_reason"], "first");
  EXPECT_EQ(body["events"][1]["refresh_reason"], "second");
  EXPECT_TRUE(file_reasons().empty());
  EXPECT_EQ(flush().json, "0");
}

// A record that lands while the flush's request is out stays for the next one.
TEST_F(TelemetryTest, EventRecordedWhileAFlushPostsIsKept) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  mockcp::Rule hold = reply("POST", "/api/v1/client/events", 200, "{}");
  hold.handler = [&](const mockcp::Recorded&) {
    std::unique_lock lk(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
    mockcp::Reply r;
    r.body = "{}";
    return r;
  };
  mock_->on("cp", hold);
  queue().record_refresh("applied", "before");
  std::thread flusher([&] { EXPECT_EQ(flush().json, "1"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived; }));
  }
  queue().record_refresh("applied", "during");  // the request is held open now
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  flusher.join();
  EXPECT_EQ(file_reasons(), std::vector<std::string>{"during"});
  EXPECT_EQ(queue().load().size(), 1u);
}

// A second flush while the first is posting sends nothing twice.
TEST_F(TelemetryTest, OverlappingFlushesSendEachEventOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  mockcp::Rule hold = reply("POST", "/api/v1/client/events", 200, "{}");
  hold.handler = [&](const mockcp::Recorded&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
    mockcp::Reply r;
    r.body = "{}";
    return r;
  };
  mock_->on("cp", hold);
  queue().record_refresh("applied", "a");
  queue().record_refresh("applied", "b");
  std::string first, second;
  std::thread one([&] { first = flush().json; });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived == 1; }));
  }
  std::thread two([&] { second = flush().json; });
  {
    // Give the second flush the time to post, were it allowed to.
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return arrived > 1; });
    release = true;
  }
  cv.notify_all();
  one.join();
  two.join();
  EXPECT_EQ(first, "2");
  EXPECT_EQ(second, "0");
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_TRUE(file_reasons().empty());
}

TEST_F(TelemetryTest, SimultaneousRecordsAreAllKept) {
  constexpr int kThreads = 8, kEach = 6;  // 48: under the cap
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) queue().record_refresh("applied", std::to_string(t * 100 + i));
    });
  for (auto& th : threads) th.join();
  auto reasons = file_reasons();
  EXPECT_EQ(reasons.size(), std::size_t(kThreads * kEach));
  std::set<std::string> unique(reasons.begin(), reasons.end());
  EXPECT_EQ(unique.size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(queue().load().size(), std::size_t(kThreads * kEach));
}

// Through the headless runner: a queue left by an earlier run goes out once.
TEST_F(TelemetryTest, FlushThroughTheRunner) {
  mock_->on("cp", reply("POST", "/api/v1/client/events", 200, "{}"));
  queue().record_refresh("applied", "a");
  queue().record_refresh("applied", "b");
  const std::string args = dump(Json{{"apiBase", mock_->base("cp")}, {"accessToken", "at-1"}});
  write_text(home_ / "script.txt", "cmd_telemetry_flush " + args + "\ncmd_telemetry_flush " + args +
                                       "\ncmd_telemetry_flush {\"apiBase\":1}\n");
  std::string cmd = "env HOME='" + home_.string() + "' NO_COLOR=1 '" ZORV_INVOKE "' --script '" +
                    (home_ / "script.txt").string() + "' 2>/dev/null";
  std::vector<std::string> answers;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) answers.emplace_back(buf);
    ::pclose(p);
  }
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], "ok 2\n");
  EXPECT_EQ(answers[1], "ok 0\n");
  EXPECT_EQ(answers[2].rfind("err ", 0), 0u);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_TRUE(file_reasons().empty());
}

}  // namespace
}  // namespace zorv::test
