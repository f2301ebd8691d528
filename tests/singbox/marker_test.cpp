#include "api/data_dir.h"
#include "singbox/engine.h"
#include "singbox/marker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "singbox/process.h"
#include "test_env.h"
#include "base/fs.h"

using namespace zorv;
using namespace zorv::singbox;

namespace {
std::string proxy_mode() {
  auto r = run_to_completion("gsettings", {"get", "org.gnome.system.proxy", "mode"});
  return r.ok() ? r->out : "<failed>";
}
void set_mode(const char* m) {
  ASSERT_TRUE(run_to_completion("gsettings", {"set", "org.gnome.system.proxy", "mode", m}).ok());
}

class Marker : public test::ScratchEnv {
 protected:
  std::filesystem::path marker() { return root / "home" / ".zorvshield" / kMarkerFileName; }
};
}  // namespace

TEST(MarkerFormat, CompactOneLineAndBothReaderForms) {
  EXPECT_EQ(write_marker_json({"proxy", 2080, 4242}), R"({"mode":"proxy","port":2080,"pid":4242})");
  struct Case {
    const char* text;
    std::optional<std::string> debug;
  } cases[] = {
      {R"({"mode":"proxy","port":2080,"pid":4242})", "Some(SessionMarker { mode: \"proxy\", port: 2080, pid: 4242 })"},
      {R"({"pid":1,"extra":true,"port":5,"mode":"tun"})", "Some(SessionMarker { mode: \"tun\", port: 5, pid: 1 })"},
      {R"(["proxy",2080,0])", "Some(SessionMarker { mode: \"proxy\", port: 2080, pid: 0 })"},
      {R"({"mode":"proxy","port":2080})", std::nullopt},
      {R"({"mode":"proxy","port":70000,"pid":1})", std::nullopt},
      {R"({"mode":1,"port":2080,"pid":1})", std::nullopt},
      {R"(["proxy",2080])", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = read_marker_json(c.text);
    EXPECT_EQ(marker_debug(m), c.debug.value_or("None")) << c.text;
  }
}

TEST_F(Marker, WrittenPrivatelyAndRemoved) {
  write_session_marker(false, 2080, 0);
  auto text = fs::read_file(marker());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"mode":"proxy","port":2080,"pid":0})");
  EXPECT_EQ(std::filesystem::status(marker()).permissions(), std::filesystem::perms(0600));
  remove_session_marker();
  EXPECT_FALSE(std::filesystem::exists(marker()));
  remove_session_marker();  // a missing file is fine
}

TEST_F(Marker, NothingWithoutAHome) {
  ::unsetenv("HOME");
  write_session_marker(false, 2080, 0);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

// The recovery runs once per process, so each case runs in a process of its own.
TEST_F(Marker, RecoveryCases) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The desktop is in manual mode pointing at 127.0.0.1:`points_at`.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no marker file
    const char* points_at;
    std::optional<std::string> kept;  // the kept user settings file
    std::string mode_after;
    bool file_after;
  } cases[] = {
      {"proxy", R"({"mode":"proxy","port":2080,"pid":99999})", "2080", std::nullopt, "'none'\n", false},
      {"proxy, kept settings come back", R"({"mode":"proxy","port":2081,"pid":9})", "2081",
       R"({"port":2081,"values":[["org.gnome.system.proxy","mode","'auto'"]]})", "'auto'\n", false},
      {"proxy, the user has changed it since", R"({"mode":"proxy","port":2080,"pid":9})", "3128",
       R"({"port":2080,"values":[["org.gnome.system.proxy.http","port","0"],["org.gnome.system.proxy","mode","'auto'"]]})",
       "'manual'\n", false},
      {"no marker, kept settings still ours", std::nullopt, "2082",
       R"({"port":2082,"values":[["org.gnome.system.proxy","mode","'none'"]]})", "'none'\n", false},
      {"tun", R"({"mode":"tun","port":2080,"pid":1})", "2080", std::nullopt, "'manual'\n", false},
      {"garbage", "{not json", "2080", std::nullopt, "'manual'\n", false},
      {"absent", std::nullopt, "2080", std::nullopt, "'manual'\n", false},
  };
  const auto kept = marker().parent_path() / "sysproxy.kept.json";
  for (const auto& c : cases) {
    set_mode("manual");
    ASSERT_TRUE(run_to_completion("gsettings", {"set", "org.gnome.system.proxy.http", "host", "127.0.0.1"}).ok());
    ASSERT_TRUE(run_to_completion("gsettings", {"set", "org.gnome.system.proxy.http", "port", c.points_at}).ok());
    std::filesystem::create_directories(marker().parent_path());
    std::filesystem::remove(marker());
    std::filesystem::remove(kept);
    if (c.content) std::ofstream(marker()) << *c.content;
    if (c.kept) std::ofstream(kept) << *c.kept;
    EXPECT_EXIT(
        {
          api::ClientConfig config;
          Engine engine(config);
          recover_after_unclean_exit(engine);
          recover_after_unclean_exit(engine);  // the second call returns at once
          bool ok = proxy_mode() == c.mode_after && std::filesystem::exists(marker()) == c.file_after &&
                    !std::filesystem::exists(kept);
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}
