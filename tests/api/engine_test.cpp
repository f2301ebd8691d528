#include <sys/stat.h>

#include "api/bases.h"
#include "api/engine.h"
#include <future>

#include "fixture.h"

namespace zorv::test {
namespace {

using namespace std::chrono_literals;
using api::FailureClass;

class EngineTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    write_clientcfg(no_seeds());
  }
  // The call on another thread, so that the test can move the clock meanwhile.
  std::future<api::SendResult> sending(std::string api_base, api::RequestPlan plan) {
    return std::async(std::launch::async, [this, api_base = std::move(api_base), plan = std::move(plan)] {
      return cp().send_with_fallback_h(api_base, plan, {});
    });
  }
  static api::RequestPlan get(std::string path) {
    api::RequestPlan r;
    r.path = std::move(path);
    return r;
  }
};

mockcp::Rule hang(std::string path) {
  auto r = reply("*", std::move(path), 200);
  r.hang = true;
  return r;
}

TEST_F(EngineTest, HangingFirstBaseIsOvertakenAfterTwoSeconds) {
  mock_->add_https("slow");
  mock_->add_https("p");
  mock_->on("slow", hang("/api/v1/user/me"));
  mock_->on("p", reply("GET", "/api/v1/user/me", 200, R"({"ok":true})"));
  write_bootstrap({mock_->base("slow")});
  use_fake_clock();
  auto call = sending(mock_->base("p"), get("/api/v1/user/me"));
  // The slow base has the request and the race waits for the next start.
  ASSERT_TRUE(eventually([&] { return mock_->requests("slow").size() == 1; }));
  ASSERT_TRUE(clock_.await_wait_of_at_least(std::chrono::milliseconds(1900)));
  clock_.advance(std::chrono::milliseconds(1990));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(mock_->requests("p").empty());  // not before the two seconds
  clock_.advance(std::chrono::milliseconds(10));
  auto r = call.get();
  double took = clock_.elapsed_secs();
  ASSERT_TRUE(std::holds_alternative<api::Sent>(r));
  auto& sent = std::get<api::Sent>(r);
  EXPECT_EQ(sent.response.status, 200);
  EXPECT_EQ(sent.base, mock_->base("p"));
  EXPECT_EQ(sent.attempts, 2u);
  EXPECT_GE(took, 1.95);
  EXPECT_LT(took, 3.0);  // not the slow base's 6 s time-out

  // The winner became sticky: written once, moved to the front, answered at once.
  auto sticky = read_text(data_dir() / "sticky.json");
  EXPECT_EQ(Json::parse(sticky)["base"], mock_->base("p"));
  struct stat before {};
  ::stat((data_dir() / "sticky.json").c_str(), &before);
  EXPECT_EQ(bases().candidate_bases(mock_->base("p")).front(), mock_->base("p"));
  const auto second_began = clock_.now();
  r = cp().send_with_fallback_h(mock_->base("p"), get("/api/v1/user/me"), {});
  EXPECT_LT(std::chrono::duration<double>(clock_.now() - second_began).count(), 1.0);
  EXPECT_EQ(std::get<api::Sent>(r).attempts, 1u);
  struct stat after {};
  ::stat((data_dir() / "sticky.json").c_str(), &after);
  EXPECT_EQ(read_text(data_dir() / "sticky.json"), sticky);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(EngineTest, QuickFailureDoesNotBringTheNextStartForward) {
  mock_->add_https("p");
  mock_->on("p", reply("GET", "/x", 200, "{}"));
  write_bootstrap({"https://no-such-host.invalid"});
  use_fake_clock();
  auto call = sending(mock_->base("p"), get("/x"));
  // The first base fails at once; the next start still waits for its time.
  ASSERT_TRUE(clock_.await_wait_of_at_least(std::chrono::milliseconds(1900)));
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(mock_->requests("p").empty());
  clock_.advance(std::chrono::seconds(2));
  auto r = call.get();
  ASSERT_TRUE(std::holds_alternative<api::Sent>(r));
  EXPECT_GE(clock_.elapsed_secs(), 1.95);
  auto seen = mock_->requests("p");
  ASSERT_EQ(seen.size(), 1u);
}

// On the test's clock: a's soft answer leaves 300 ms in, p is started at 2 s
// and its answer leaves 500 ms later.
TEST_F(EngineTest, SoftAnswerIsHeldWhileABetterOneComes) {
  mock_->add_https("a");
  mock_->add_https("p");
  auto soft = reply("GET", "/x", 503, "busy");
  soft.gate = std::make_shared<mockcp::Gate>();
  mock_->on("a", soft);
  auto good = reply("GET", "/x", 200, "{}");
  good.gate = std::make_shared<mockcp::Gate>();
  mock_->on("p", good);
  write_bootstrap({mock_->base("a")});
  use_fake_clock();
  auto call = sending(mock_->base("p"), get("/x"));
  ASSERT_TRUE(eventually([&] { return mock_->requests("a").size() == 1; }));
  ASSERT_TRUE(clock_.await_waiter([](auto left) { return left > 1900ms && left <= 2000ms; }));
  clock_.advance(300ms);
  soft.gate->open();
  // The soft answer does not end the call; p is not asked before its start.
  ASSERT_TRUE(clock_.await_waiter([](auto left) { return left > 1600ms && left <= 1700ms; }));
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(mock_->requests("p").empty());
  clock_.advance(1700ms);
  ASSERT_TRUE(eventually([&] { return mock_->requests("p").size() == 1; }));
  clock_.advance(500ms);
  good.gate->open();
  auto r = call.get();
  double took = clock_.elapsed_secs();
  auto& sent = std::get<api::Sent>(r);
  EXPECT_EQ(sent.response.status, 200);
  EXPECT_EQ(sent.attempts, 2u);
  EXPECT_EQ(bases().last_ok_base(), mock_->base("p"));
  EXPECT_GE(took, 2.4);
  EXPECT_LT(took, 3.5);
}

// The race decides on the answer head: a base whose head is in wins even when
// its body comes later than the next start would, and a soft head whose body
// is slow is still handed back whole as the fall-back. On the test's clock,
// the next start's time comes while the body is still out, whatever the
// machine's load.
TEST_F(EngineTest, AnswersAreJudgedByTheirHead) {
  api::AttemptSettings s{700ms, 700ms, 200ms, 2500ms, 3, true};
  use_fake_clock();
  mock_->add_https("a");
  mock_->add_https("b");
  auto slow_body = reply("GET", "/x", 200, R"({"from":"a"})");
  slow_body.reply.body_delay_ms = 1000;
  mock_->on("a", slow_body);
  mock_->on("b", reply("GET", "/x", 200, R"({"from":"b"})"));
  auto race = std::async(std::launch::async, [&] {
    return cp().send_over_bases_h({mock_->base("a"), mock_->base("b")}, get("/x"), s);
  });
  // Once a's head is judged, the race waits for nothing but that body: no
  // more start on its own budget.
  EXPECT_TRUE(clock_.await_wait_of_at_least(s.budget));
  clock_.advance(300ms);  // past the next start, within a's attempt time-out
  auto r = race.get();
  auto& sent = std::get<api::Sent>(r);
  EXPECT_EQ(sent.base, mock_->base("a"));
  EXPECT_EQ(sent.attempts, 1u);
  EXPECT_EQ(sent.response.body, R"({"from":"a"})");
  EXPECT_TRUE(mock_->requests("b").empty());
  EXPECT_EQ(bases().last_ok_base(), mock_->base("a"));

  mock_->clear_rules("a");
  auto soft = reply("GET", "/x", 503, "busy, come back later");
  soft.reply.body_delay_ms = 1000;
  mock_->on("a", soft);
  r = cp().send_over_bases_h({mock_->base("a")}, get("/x"), s);
  auto& held = std::get<api::Sent>(r);
  EXPECT_EQ(held.response.status, 503);
  EXPECT_EQ(held.response.body, "busy, come back later");
  EXPECT_EQ(held.attempts, 1u);
}

TEST_F(EngineTest, HtmlAnswerIsTheFallbackWithoutStickyOrRepeat) {
  mock_->add_https("a");
  mock_->on("a", reply("GET", "/x", 200, "<html>portal</html>", "TEXT/HTML; charset=UTF-8"));
  write_bootstrap({mock_->base("a")});
  const std::string dead = "https://127.0.0.1:" + std::to_string(mockcp::closed_port());
  auto r = cp().send_with_fallback_h(dead, get("/x"), {});
  auto& sent = std::get<api::Sent>(r);
  EXPECT_EQ(sent.response.status, 200);
  EXPECT_EQ(sent.response.body, "<html>portal</html>");
  EXPECT_EQ(sent.base, mock_->base("a"));
  EXPECT_EQ(sent.attempts, 1u);  // the count when the soft answer arrived
  EXPECT_FALSE(bases().last_ok_base());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "sticky.json"));
  EXPECT_EQ(mock_->requests("a").size(), 1u);
}

TEST_F(EngineTest, ServerErrorsAreAskedOnceMoreAfterAPause) {
  mock_->add_https("a");
  mock_->add_https("p");
  mock_->on("a", reply("GET", "/x", 503, "a"));
  auto p1 = reply("GET", "/x", 503, "p-run1");
  p1.times = 1;
  mock_->on("p", p1);
  mock_->on("p", reply("GET", "/x", 503, "p-run2"));
  write_bootstrap({mock_->base("a")});
  use_fake_clock();
  mock_->set_clock([this] { return clock_.now(); });
  auto call = sending(mock_->base("p"), get("/x"));
  for (size_t run = 1; run <= 2; ++run) {
    // a answers at once; p is started when the next start's time comes. The
    // later soft answer wins by the order the heads arrive, so a's answer must
    // be on its way to the client before p can be started.
    ASSERT_TRUE(eventually([&] { return mock_->answered("a") == run; })) << run;
    ASSERT_TRUE(clock_.await_waiter([](auto left) { return left > 1900ms && left <= 2000ms; })) << run;
    clock_.advance(2s);
    ASSERT_TRUE(eventually([&] { return mock_->requests("p").size() == run; })) << run;
    if (run == 1) {
      // The pause before the call is made once more.
      ASSERT_TRUE(clock_.await_waiter([](auto left) { return left > 1400ms && left <= api::kRepeatDelay; }));
      EXPECT_EQ(mock_->requests("a").size(), 1u);
      clock_.advance(api::kRepeatDelay);
    }
  }
  auto r = call.get();
  double took = clock_.elapsed_secs();
  auto& sent = std::get<api::Sent>(r);
  EXPECT_EQ(sent.response.status, 503);
  EXPECT_EQ(sent.response.body, "p-run2");  // the latest soft answer of the second run
  EXPECT_EQ(mock_->requests("a").size(), 2u);
  EXPECT_EQ(mock_->requests("p").size(), 2u);
  // Two runs of about 2 s each with the 1.5 s pause between them; never a third.
  auto pa = mock_->requests("a");
  double gap = std::chrono::duration<double>(pa[1].at - pa[0].at).count();
  EXPECT_GE(gap, 3.2);  // without the pause it would be one run, about 2 s
  EXPECT_LT(gap, 5.5);  // a third run shows in the counts
  EXPECT_LT(took, 8.0);
}

TEST_F(EngineTest, FinalAnswersEndTheCallAtOnce) {
  mock_->add_https("a");
  mock_->add_https("p");
  mock_->on("a", reply("GET", "/x", 404, ""));
  mock_->on("a", reply("POST", "/y", 500, "oops"));
  mock_->on("p", reply("*", "*", 200, "{}"));
  write_bootstrap({mock_->base("a")});
  auto began = std::chrono::steady_clock::now();
  auto r = cp().send_with_fallback_h(mock_->base("p"), get("/x"), {});
  EXPECT_EQ(std::get<api::Sent>(r).response.status, 404);
  api::RequestPlan post;
  post.method = "POST";
  post.path = "/y";
  post.body = R"({"k":1})";
  r = cp().send_with_fallback_h(mock_->base("p"), post, {});
  EXPECT_EQ(std::get<api::Sent>(r).response.status, 500);
  EXPECT_LT(secs_since(began), 1.0);
  EXPECT_TRUE(mock_->requests("p").empty());
  EXPECT_EQ(mock_->requests("a").size(), 2u);  // no repeat of the 404, none for POST
  EXPECT_EQ(mock_->requests("a")[1].body, R"({"k":1})");
  EXPECT_EQ(mock_->requests("a")[1].header("content-type"), "application/json");
  EXPECT_FALSE(bases().last_ok_base());
}

TEST_F(EngineTest, SequentialWalkMovesOnAfterAFailure) {
  mock_->add_https("p");
  mock_->on("p", reply("POST", "/y", 201, "{}"));
  write_bootstrap({"https://127.0.0.1:" + std::to_string(mockcp::closed_port())});
  api::RequestPlan post;
  post.method = "POST";
  post.path = "/y";
  post.bearer = "tok";
  auto began = std::chrono::steady_clock::now();
  auto r = cp().send_with_fallback_h(mock_->base("p"), post, {});
  EXPECT_LT(secs_since(began), 1.0);
  auto& sent = std::get<api::Sent>(r);
  EXPECT_EQ(sent.attempts, 2u);
  EXPECT_EQ(mock_->requests("p")[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(bases().last_ok_base(), mock_->base("p"));
}

// An answer whose head came and whose body broke off ends the call: the
// server has the request, so a POST is never sent to the next base (it could
// register twice), and a GET does not ask another base either. The command
// fails with its parse text.
TEST_F(EngineTest, AnswerBrokenOffMidBodyIsNeverSentAgain) {
  mock_->add_https("a");
  mock_->add_https("b");
  // A whole answer that would be accepted: a second base answering it would
  // make the command succeed.
  const std::string answer = R"({"user_id":7,"need_email_verified":true,"note":")" + std::string(4000, 'x') + "\"}";
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"POST", "/api/v1/auth/register"}, {"GET", "/api/v1/plans"}};
  for (const auto& c : cases) {
    auto broken = reply(c.method, c.path, 200, answer);
    broken.reply.break_off = true;
    mock_->on("a", broken);
    mock_->on("b", reply(c.method, c.path, 200, answer));
  }
  write_bootstrap({mock_->base("a"), mock_->base("b")});

  auto reg = cp().register_account(mock_->base("a"), "new@zorv.test", "pw-123456");
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().message(), "register: parse");
  auto plans = cp().get_json(mock_->base("a"), "/api/v1/plans", std::string("tok"), "plans: parse", "获取套餐失败");
  ASSERT_FALSE(plans.ok());
  EXPECT_EQ(plans.error().message(), "plans: parse");
  EXPECT_EQ(mock_->requests("a").size(), 2u);
  EXPECT_TRUE(mock_->requests("b").empty());
}

TEST_F(EngineTest, NoAnswerAnywhereIsUnreachableAndForgetsTheStickyBase) {
  bases().remember_base("https://gone.zorv.invalid");
  const std::string dead = "https://127.0.0.1:" + std::to_string(mockcp::closed_port());
  auto r = cp().send_over_bases_h({"tunnel+" + dead, dead}, get("/x"), api::settings_for("GET"));
  ASSERT_TRUE(std::holds_alternative<api::Unreachable>(r));
  EXPECT_EQ(std::get<api::Unreachable>(r).attempts, 2u);
  EXPECT_EQ(std::get<api::Unreachable>(r).cls, FailureClass::ConnectRefused);
  EXPECT_FALSE(bases().last_ok_base());
  r = cp().send_over_bases_h({}, get("/x"), api::settings_for("GET"));
  EXPECT_EQ(std::get<api::Unreachable>(r).attempts, 0u);
  EXPECT_EQ(std::get<api::Unreachable>(r).cls, FailureClass::Other);
  auto plain = cp().send_with_fallback(dead, "GET", "/x", std::nullopt, std::nullopt);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), api::connect_message());
}

TEST_F(EngineTest, ExcludeListMatchesExactText) {
  mock_->add_https("p");
  mock_->on("p", reply("GET", "/x", 200, "{}"));
  auto r = cp().send_with_fallback_h(mock_->base("p"), get("/x"), {mock_->base("p") + "/"});
  EXPECT_TRUE(std::holds_alternative<api::Sent>(r));
  r = cp().send_with_fallback_h(mock_->base("p"), get("/x"), {mock_->base("p")});
  EXPECT_EQ(std::get<api::Unreachable>(r).attempts, 0u);
}

// With the timers scaled down: starts stay one interval apart, at most three
// are open, and the budget ends the run.
TEST_F(EngineTest, RaceKeepsAtMostThreeOpenWithinTheBudget) {
  std::vector<std::string> list;
  for (int i = 0; i < 8; ++i) {
    std::string name = "h" + std::to_string(i);
    // Plain HTTP: arrival times then show the starts without TLS handshake jitter.
    mock_->add_http(name);
    mock_->on(name, hang("/x"));
    list.push_back(mock_->base(name));
  }
  api::AttemptSettings s{700ms, 700ms, 200ms, 2500ms, 3, true};
  use_fake_clock();
  mock_->set_clock([this] { return clock_.now(); });
  const auto began = clock_.now();
  auto race = std::async(std::launch::async, [&] { return cp().send_over_bases_h(list, get("/x"), s); });
  // Time moves on to the race's next deadline only once the race has taken
  // the last move in and every request it sent is in the mock's record, so
  // each arrival is stamped with the time of its start, whatever the load.
  auto settled_mock = [&] {
    for (int i = 0; i < 5; ++i) {
      if (!eventually([&] { return mock_->in_flight() == 0; })) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (race.wait_for(0ms) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    auto left = clock_.await_settled(50ms);
    if (!left) continue;
    ASSERT_TRUE(settled_mock());
    if (*left > Clock::duration::zero() && clock_.await_settled(50ms) == left) clock_.advance(*left);
  }
  auto r = race.get();
  double took = std::chrono::duration<double>(clock_.now() - began).count();
  ASSERT_TRUE(std::holds_alternative<api::Unreachable>(r));
  EXPECT_EQ(std::get<api::Unreachable>(r).attempts, 8u);
  EXPECT_EQ(std::get<api::Unreachable>(r).cls, FailureClass::Timeout);
  // Starts at 0, 0.2, 0.4, then one as each open attempt times out or an
  // interval passes: 0.7, 0.9, 1.1, 1.4, 1.6. The last times out at 2.3 s;
  // nothing is left to start or to wait for, so the run ends before the budget.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 2.6);
  auto seen = mock_->requests();
  ASSERT_EQ(seen.size(), 8u);
  std::vector<double> t;
  for (auto& rq : seen) t.push_back(std::chrono::duration<double>(rq.at - began).count());
  std::sort(t.begin(), t.end());
  // Starts 200 ms apart, or more while three are open.
  for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 0.1) << i;
  // The fourth start waits for the first attempt to time out.
  EXPECT_GE(t[3] - t[0], 0.6);
}

TEST_F(EngineTest, PrimaryIsReprobedAtMostOncePerInterval) {
  mock_->add_https("seed");
  mock_->add_https("p");
  mock_->on("seed", reply("GET", "/x", 200, "{}"));
  mock_->on("p", reply("GET", "/api/v1/client/config", 500, ""));
  write_bootstrap({mock_->base("seed")});
  // The interval runs on the test's clock: the calls come just before its
  // end, and once more at its end.
  use_fake_clock();
  bases().remember_base(mock_->base("seed"));
  const auto interval = std::chrono::minutes(config().reprobe_minutes());
  for (int i = 0; i < 3; ++i) {
    auto r = cp().send_with_fallback_h(mock_->base("p"), get("/x"), {});
    EXPECT_EQ(std::get<api::Sent>(r).base, mock_->base("seed"));
    bases().wait_reprobes();
    clock_.advance(i == 0 ? interval - 2s : 1s);
  }
  auto probes = mock_->requests("p");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].path, "/api/v1/client/config");
  EXPECT_FALSE(probes[0].header("authorization"));
  EXPECT_EQ(bases().last_ok_base(), mock_->base("seed"));
  auto r = cp().send_with_fallback_h(mock_->base("p"), get("/x"), {});
  EXPECT_EQ(std::get<api::Sent>(r).base, mock_->base("seed"));
  bases().wait_reprobes();
  EXPECT_EQ(mock_->requests("p").size(), 2u);

  // Once the primary answers, it becomes the sticky base again. The probe is
  // started on its own here: a request running beside it remembers the base
  // that answered it, and which of the two lands last is not ordered.
  restart();
  write_clientcfg(no_seeds());
  mock_->clear_rules("p");
  mock_->on("p", reply("GET", "/api/v1/client/config", 200, "{}"));
  bases().remember_base(mock_->base("seed"));
  bases().maybe_reprobe_primary(mock_->base("p"));
  bases().wait_reprobes();
  EXPECT_EQ(bases().last_ok_base(), mock_->base("p"));
  EXPECT_EQ(Json::parse(read_text(data_dir() / "sticky.json"))["base"], mock_->base("p"));
}

// The re-probe waits 4 s on the client's clock for a primary that does not
// answer: still waiting a millisecond before, given up at the 4 s, and the
// sticky base stays where it was.
TEST_F(EngineTest, ReprobeOfASilentPrimaryEndsAfterFourSecondsOnTheClock) {
  mock_->add_https("seed");
  mock_->add_https("p");
  mock_->on("p", hang("/api/v1/client/config"));
  use_fake_clock();
  bases().remember_base(mock_->base("seed"));
  bases().maybe_reprobe_primary(mock_->base("p"));
  ASSERT_TRUE(eventually([&] { return mock_->requests("p").size() == 1; }));
  EXPECT_EQ(clock_.await_settled(), std::optional<Clock::duration>(4s));
  clock_.advance(4s - 1ms);
  EXPECT_EQ(clock_.await_settled(), std::optional<Clock::duration>(1ms)) << "the probe ended before its 4 s";
  clock_.advance(1ms);
  bases().wait_reprobes();
  EXPECT_EQ(bases().last_ok_base(), mock_->base("seed"));
  EXPECT_EQ(Json::parse(read_text(data_dir() / "sticky.json"))["base"], mock_->base("seed"));
  EXPECT_EQ(mock_->requests("p").size(), 1u);
}

}  // namespace
}  // namespace zorv::test
