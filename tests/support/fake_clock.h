#pragma once
// A clock that moves only when a test moves it. Waiters on it look again every
// millisecond of real time, so a move reaches them at once; the clock notes
// what each thread is waiting for, so a test can move time on only once the
// code under test has reached the wait it means.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"

namespace zorv::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_start = 1'750'000'000) : unix_start_(unix_start) {}

  time_point now() const override {
    std::lock_guard lk(mu_);
    return time_point{} + offset_;
  }
  std::int64_t unix_seconds() const override {
    std::lock_guard lk(mu_);
    return unix_start_ + std::chrono::duration_cast<std::chrono::seconds>(offset_).count();
  }
  duration real_wait(time_point deadline) const override {
    std::lock_guard lk(mu_);
    waits_[std::this_thread::get_id()] = {deadline, std::chrono::steady_clock::now()};
    return std::chrono::milliseconds(1);
  }

  void advance(duration d) {
    std::lock_guard lk(mu_);
    offset_ += d;
    moved_at_ = std::chrono::steady_clock::now();
  }
  // Time since the clock was made.
  duration elapsed() const { return now() - time_point{}; }
  double elapsed_secs() const { return std::chrono::duration<double>(elapsed()).count(); }

  // Blocks (in real time, at most `limit`) until some thread is waiting on
  // this clock for a deadline `which` accepts (given as the time left); false
  // when none came.
  bool await_waiter(const std::function<bool(duration left)>& which,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        const auto fresh = std::chrono::steady_clock::now() - std::chrono::milliseconds(20);
        for (const auto& [id, w] : waits_)
          if (w.seen >= fresh && which(w.deadline - (time_point{} + offset_))) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Blocks (in real time, at most `limit`) until some thread has begun a wait
  // on this clock since it was last moved, and gives the time left to the
  // nearest deadline such a thread waits for: where the code under test next
  // has something to do, once it has taken the last move in.
  std::optional<duration> await_settled(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        const auto fresh = std::chrono::steady_clock::now() - std::chrono::milliseconds(20);
        std::optional<duration> nearest;
        for (const auto& [id, w] : waits_)
          if (w.seen > moved_at_ && w.seen >= fresh) {
            auto left = w.deadline - (time_point{} + offset_);
            if (!nearest || left < *nearest) nearest = left;
          }
        if (nearest) return nearest;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  // Some thread waits for `left` or more.
  bool await_wait_of_at_least(duration left, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return await_waiter([left](duration l) { return l >= left; }, limit);
  }

 private:
  struct Wait {
    time_point deadline;
    std::chrono::steady_clock::time_point seen;
  };
  mutable std::mutex mu_;
  duration offset_{};
  std::chrono::steady_clock::time_point moved_at_{};
  std::int64_t unix_start_;
  mutable std::map<std::thread::id, Wait> waits_;
};

// Polls `done` in real time for at most `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zorv::test
