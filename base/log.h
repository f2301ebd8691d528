#pragma once
// Levelled logging with one target per module ("zorvvpn_lib::api", ...).
// Lines look like
//   2026-12-15T22:28:57.123456Z  INFO zorvvpn_lib::api: message
// on standard output, coloured unless NO_COLOR is set to something non-empty.
// The filter is "info,zorvvpn_lib=debug" unless ZORVVPN_LOG holds a valid one.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorv::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

inline constexpr std::string_view kDefaultFilter = "info,zorvvpn_lib=debug";
inline constexpr const char* kFilterEnv = "ZORVVPN_LOG";

// "info,zorvvpn_lib=debug,zorvvpn_lib::tray=warn": a bare level is the default,
// "target=level" applies to the target and every "target::…" below it; the
// longest matching target wins. A bare target enables everything for it.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  Level threshold(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const { return level != Level::Off && level >= threshold(target); }

 private:
  Level default_ = Level::Error;
  std::vector<std::pair<std::string, Level>> directives_;
};

// Installs the process-wide logger. Fails when one is already installed.
Status<> init();
// For tests: replaces the filter and colour choice of the installed logger.
void configure(Filter filter, bool color);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// One formatted line without the trailing newline.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool color);

// Colour is on unless NO_COLOR is set to a non-empty value.
bool color_from_env();

}  // namespace zorv::log

#define ZLOG(level, target, ...)                                                                            \
  do {                                                                                                      \
    if (::zorv::log::enabled(level, target)) ::zorv::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define ZLOG_DEBUG(target, ...) ZLOG(::zorv::log::Level::Debug, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::zorv::log::Level::Info, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::zorv::log::Level::Warn, target, __VA_ARGS__)
#define ZLOG_ERROR(target, ...) ZLOG(::zorv::log::Level::Error, target, __VA_ARGS__)
