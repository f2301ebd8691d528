#pragma once
// Time as the product's waits see it. Every time-out, pause, retry and interval
// asks a Clock rather than the machine, so that a test can stand time still or
// move it on at will while the sockets and threads around it stay real. The
// application hands `real_clock()` down from its composition root.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zorv {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic: for time-outs, pauses and intervals.
  virtual time_point now() const = 0;
  // Unix seconds: for what is stored or sent.
  virtual std::int64_t unix_seconds() const = 0;
  // How long a caller may block on real events (a socket, a condition
  // variable) before it looks at this clock again on its way to `deadline`:
  // the time left on a real clock; a short slice on one that moves only when
  // told to, so that a waiter notices the move.
  virtual duration real_wait(time_point deadline) const = 0;

  // Returns once `deadline` has come on this clock.
  void sleep_until(time_point deadline) const;
  void sleep_for(duration d) const { sleep_until(now() + d); }

  // Waits on `cv` (with `lk` held) until `stop()` holds or `deadline` comes;
  // true when `stop()` ended the wait.
  template <class Stop>
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point deadline, Stop stop) const {
    for (;;) {
      if (stop()) return true;
      if (now() >= deadline) return false;
      cv.wait_for(lk, real_wait(deadline));
    }
  }
  template <class Stop>
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, duration d, Stop stop) const {
    return wait_until(cv, lk, now() + d, stop);
  }
};

// The machine's own clocks (steady and system).
const Clock& real_clock();

}  // namespace zorv
