#include "singbox/log_ring.h"

#include <deque>
#include <mutex>

namespace zorv::singbox {

namespace {
struct Ring {
  std::mutex mu;
  std::deque<std::string> lines;
};
Ring& ring() {
  static Ring* r = new Ring();  // never destroyed: the reader thread may outlive main
  return *r;
}
}  // namespace

void push_log(std::string line) {
  Ring& r = ring();
  std::lock_guard lk(r.mu);
  if (r.lines.size() >= kLogRingLines) r.lines.pop_front();
  r.lines.push_back(std::move(line));
}

void clear_logs() {
  Ring& r = ring();
  std::lock_guard lk(r.mu);
  r.lines.clear();
}

std::vector<std::string> recent_logs() {
  Ring& r = ring();
  std::lock_guard lk(r.mu);
  return {r.lines.begin(), r.lines.end()};
}

}  // namespace zorv::singbox
