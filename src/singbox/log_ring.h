#pragma once
// The last 200 lines the core printed (and the engine's own notes about a
// start), for the page's log view and for the error of a core that dies at once.
#include <string>
#include <vector>

namespace zorv::singbox {

inline constexpr size_t kLogRingLines = 200;

void push_log(std::string line);
void clear_logs();
// Oldest first.
std::vector<std::string> recent_logs();

}  // namespace zorv::singbox
