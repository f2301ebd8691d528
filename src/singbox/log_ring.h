#pragma once
// The last 200 lines the core printed (and the engine's own notes about a
// start), for the page's log view and for the error of a core that dies at once.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zorv::singbox {

inline constexpr size_t kLogRingLines = 200;

class LogRing {
 public:
  void push(std::string line);
  void clear();
  // Oldest first.
  std::vector<std::string> recent() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace zorv::singbox
