#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/log.h"

using namespace zorv::log;

namespace {
std::chrono::system_clock::time_point at(int64_t micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}
}  // namespace

TEST(Log, PlainLineFormat) {
  // 2026-12-15T22:28:57.000042Z
  auto t = at(1797373737LL * 1000000 + 42);
  EXPECT_EQ(format_line(t, Level::Info, "zorvvpn_lib::api", "hello", false),
            "2026-12-15T22:28:57.000042Z  INFO zorvvpn_lib::api: hello");
  EXPECT_EQ(format_line(t, Level::Warn, "x", "m", false), "2026-12-15T22:28:57.000042Z  WARN x: m");
  EXPECT_EQ(format_line(t, Level::Error, "x", "m", false), "2026-12-15T22:28:57.000042Z ERROR x: m");
  EXPECT_EQ(format_line(t, Level::Debug, "x", "m", false), "2026-12-15T22:28:57.000042Z DEBUG x: m");
  EXPECT_EQ(format_line(t, Level::Trace, "x", "m", false), "2026-12-15T22:28:57.000042Z TRACE x: m");
}

TEST(Log, ColouredLineCarriesEscapesAroundTheSameText) {
  auto t = at(0);
  std::string c = format_line(t, Level::Info, "t", "m", true);
  EXPECT_NE(c.find("\x1b["), std::string::npos);
  std::string stripped;
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] == '\x1b') {
      while (i < c.size() && c[i] != 'm') ++i;
      continue;
    }
    stripped += c[i];
  }
  EXPECT_EQ(stripped, format_line(t, Level::Info, "t", "m", false));
}

TEST(Log, NoColorOnlyWhenNonEmpty) {
  unsetenv("NO_COLOR");
  EXPECT_TRUE(color_from_env());
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(color_from_env());
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(color_from_env());
  unsetenv("NO_COLOR");
}

TEST(Log, DefaultFilterPutsOwnModulesAtDebug) {
  auto f = Filter::parse(kDefaultFilter);
  ASSERT_TRUE(f);
  struct Case {
    const char* target;
    Level level;
    bool on;
  } cases[] = {
      {"zorvvpn_lib", Level::Debug, true},
      {"zorvvpn_lib::api", Level::Debug, true},
      {"zorvvpn_lib::api::http", Level::Debug, true},
      {"zorvvpn_libx", Level::Debug, false},
      {"zorvvpn_libx", Level::Info, true},
      {"webkit", Level::Debug, false},
      {"webkit", Level::Info, true},
      {"zorvvpn_lib::api", Level::Trace, false},
  };
  for (const auto& c : cases) EXPECT_EQ(f->enabled(c.level, c.target), c.on) << c.target;
}

TEST(Log, FilterDirectivesAndInvalidText) {
  auto f = Filter::parse("warn,zorvvpn_lib=info,zorvvpn_lib::tray=error,hyper");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->enabled(Level::Info, "other"));
  EXPECT_TRUE(f->enabled(Level::Info, "zorvvpn_lib::api"));
  EXPECT_FALSE(f->enabled(Level::Warn, "zorvvpn_lib::tray"));
  EXPECT_TRUE(f->enabled(Level::Trace, "hyper::client"));
  for (const char* bad : {"", "info,=debug", "zorvvpn_lib=loud", "a b=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}
