// The refresh's retries on the client's clock: a failed attempt is tried
// again after 30 s, then 90 s (each spread by up to a fifth either way),
// never before, up to the configured number of attempts, and the run's
// outcome is the last attempt's.
#include <future>

#include "fixture.h"
#include "postconnect/refresh.h"

namespace zorv::test {
namespace {

using namespace std::chrono_literals;
using postconnect::RefreshOutcome;

class RefreshRetry : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    mock_->add_https("cp");
    use_fake_clock();
  }
  std::unique_ptr<postconnect::Refresher> refresher() {
    return std::make_unique<postconnect::Refresher>(cp(), *engine_, [this](std::string_view o, std::string_view r) {
      std::lock_guard lk(mu_);
      events_.push_back(std::string(o) + "/" + std::string(r));
    });
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::size_t asked() const { return mock_->requests("cp").size(); }

  std::mutex mu_;
  std::vector<std::string> events_;
};

// What one attempt is answered with: a notice that is no configuration (an
// attempt that fails, and that the client itself neither repeats nor holds
// as a soft answer) or "not modified" (an outcome).
enum class Answer { Notice, NotModified };

mockcp::Rule answer(Answer a) {
  auto r = a == Answer::NotModified ? reply("GET", "/sub/*", 304, "", "text/plain")
                                    : reply("GET", "/sub/*", 200, "down for maintenance", "text/plain");
  r.times = 1;
  return r;
}

TEST_F(RefreshRetry, FailedAttemptsAreTriedAgainAfterTheirPauses) {
  const auto M = Answer::Notice, N = Answer::NotModified;
  const auto kNotModified = RefreshOutcome::NotModified, kUnreachable = RefreshOutcome::Unreachable;
  struct Case {
    const char* what;
    Json attempts;  // "refresh_retry_attempts"; null: not set
    std::vector<Answer> answers;
    std::vector<Clock::duration> pauses;  // before each retry, before the spread
    RefreshOutcome outcome;
  } cases[] = {
      {"answered at the third attempt", nullptr, {M, M, N}, {30s, 90s}, kNotModified},
      {"answered at the second attempt", nullptr, {M, N}, {30s}, kNotModified},
      {"never answered", nullptr, {M, M, M}, {30s, 90s}, kUnreachable},
      {"one attempt configured", 1, {M}, {}, kUnreachable},
      {"nought configured: three", 0, {M, M, M}, {30s, 90s}, kUnreachable},
      {"not a whole number: three", 2.5, {M, M, M}, {30s, 90s}, kUnreachable},
      {"nine configured: six", 9, {M, M, M, M, M, M}, {30s, 90s, 270s, 810s, 2430s}, kUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json cfg = no_seeds();
    if (!c.attempts.is_null()) cfg["refresh_retry_attempts"] = c.attempts;
    write_clientcfg(cfg);
    mock_->clear_rules("cp");
    mock_->clear_requests();
    {
      std::lock_guard lk(mu_);
      events_.clear();
    }
    for (auto a : c.answers) mock_->on("cp", answer(a));
    auto r = refresher();
    auto run = std::async(std::launch::async, [&] {
      return r->run_refresh({mock_->base("cp"), "u-1", std::nullopt, postconnect::RefreshReason::Connected});
    });
    // Should a check below fail, time runs on until the run has ended.
    struct Finish {
      FakeClock& clock;
      std::future<RefreshOutcome>& run;
      ~Finish() {
        while (run.valid() && run.wait_for(1ms) != std::future_status::ready) clock.advance(1h);
      }
    } finish{clock_, run};
    for (std::size_t i = 0; i < c.pauses.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(eventually([&] { return asked() == i + 1; }));
      // The pause is the base spread by up to a fifth: 30 s is 24 s to 35.999 s.
      const auto base = c.pauses[i];
      // Only the pause can be that long: the client's own waits are seconds,
      // or an hour while a body is read.
      ASSERT_TRUE(
          clock_.await_waiter([&](Clock::duration left) { return left >= base * 4 / 5 && left < base * 6 / 5; }));
      auto left = clock_.await_settled();
      ASSERT_TRUE(left);
      EXPECT_GE(*left, base * 4 / 5);
      EXPECT_LT(*left, base * 6 / 5);
      clock_.advance(*left - 1ms);
      EXPECT_EQ(clock_.await_settled(), std::optional<Clock::duration>(1ms)) << "the retry came before its pause";
      EXPECT_EQ(asked(), i + 1);
      clock_.advance(1ms);
    }
    EXPECT_EQ(run.get(), c.outcome);
    EXPECT_EQ(asked(), c.answers.size());
    // One event for the run, with the outcome's telemetry text and the reason.
    EXPECT_EQ(events(),
              std::vector<std::string>{c.outcome == kNotModified ? "not_modified/connected" : "unreachable/connected"});
    EXPECT_FALSE(r->running());
  }
}

}  // namespace
}  // namespace zorv::test
