// The core's log: a file named by the configuration (created 0600, never through a
// symbolic link) plus standard error for warnings and fatal lines, which the app reads.
#pragma once
#include <string>
#include <string_view>

#include "util.hpp"

namespace zc {

enum class Level { trace = 0, debug, info, warn, error, fatal, panic };

class Log {
 public:
  // Applies the "log" member of the configuration. Returns an error text when the
  // output file cannot be opened safely (the core then logs to standard error only).
  static std::string configure(const json& log_section);
  static void write(Level lv, std::string_view msg);
  static bool enabled(Level lv);
};

template <typename... A>
void log_debug(const A&... a) {
  if (Log::enabled(Level::debug)) Log::write(Level::debug, cat(a...));
}
template <typename... A>
void log_info(const A&... a) {
  if (Log::enabled(Level::info)) Log::write(Level::info, cat(a...));
}
template <typename... A>
void log_warn(const A&... a) {
  if (Log::enabled(Level::warn)) Log::write(Level::warn, cat(a...));
}
template <typename... A>
void log_error(const A&... a) {
  Log::write(Level::error, cat(a...));
}

}  // namespace zc
