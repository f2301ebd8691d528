#include "base/clock.h"

#include <thread>

namespace zorv {

namespace {

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::int64_t unix_seconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  duration real_wait(time_point deadline) const override {
    auto left = deadline - now();
    return left < duration::zero() ? duration::zero() : left;
  }
};

}  // namespace

void Clock::sleep_until(time_point deadline) const {
  for (auto n = now(); n < deadline; n = now()) std::this_thread::sleep_for(real_wait(deadline));
}

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace zorv
