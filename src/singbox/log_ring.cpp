#include "singbox/log_ring.h"

namespace zorv::singbox {

void LogRing::push(std::string line) {
  std::lock_guard lk(mu_);
  if (lines_.size() >= kLogRingLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

void LogRing::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

std::vector<std::string> LogRing::recent() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace zorv::singbox
