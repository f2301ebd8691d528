#include "singbox/sysproxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "singbox/engine.h"
#include "singbox/process.h"
#include "test_env.h"

using namespace zorv;
using namespace zorv::singbox;

namespace {
std::string get(const char* schema, const char* key) {
  auto r = run_to_completion("gsettings", {"get", schema, key});
  if (!r.ok() || !r->success()) return "<failed>";
  std::string s = r->out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class SystemProxy : public test::ScratchEnv {};
}  // namespace

TEST_F(SystemProxy, OnWritesEveryKeyAndOffOnlyTheMode) {
  ASSERT_TRUE(set_system_proxy(true, 43210).ok());
  for (const char* schema :
       {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
    EXPECT_EQ(get(schema, "host"), "'127.0.0.1'") << schema;
    EXPECT_EQ(get(schema, "port"), "43210") << schema;
  }
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1', '169.254.0.0/16']");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");

  forget_kept_system_proxy();  // with nothing kept, off writes the mode alone
  ASSERT_TRUE(set_system_proxy(false, 43210).ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "43210");  // left as it was
}

namespace {
void set(const char* schema, const char* key, const char* value) {
  ASSERT_TRUE(run_to_completion("gsettings", {"set", schema, key, value})->success()) << key;
}
}  // namespace

// A user with their own proxy (a company proxy) gets it back after a session,
// also after a reconnect, whose second switch on must not keep our values.
TEST_F(SystemProxy, UsersOwnSettingsComeBack) {
  set("org.gnome.system.proxy.http", "host", "proxy.corp.example");
  set("org.gnome.system.proxy.http", "port", "3128");
  set("org.gnome.system.proxy.socks", "host", "");
  set("org.gnome.system.proxy", "ignore-hosts", "['intranet.example']");
  set("org.gnome.system.proxy", "mode", "manual");
  const auto kept = root / "home" / ".zorvshield" / "sysproxy.kept.json";

  ASSERT_TRUE(set_system_proxy(true, 43210).ok());
  EXPECT_TRUE(system_proxy_points_at(43210));
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(std::filesystem::status(kept).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(kept_system_proxy_port(), 43210);
  ASSERT_TRUE(set_system_proxy(true, 43211).ok());  // reconnect on a new port
  EXPECT_EQ(kept_system_proxy_port(), 43211);
  ASSERT_TRUE(set_system_proxy(false, 43211).ok());

  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.corp.example'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
  EXPECT_EQ(get("org.gnome.system.proxy.https", "port"), "0");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "['intranet.example']");
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_FALSE(system_proxy_points_at(43211));

  // The next session keeps what the user has then.
  set("org.gnome.system.proxy", "mode", "auto");
  ASSERT_TRUE(set_system_proxy(true, 43210).ok());
  ASSERT_TRUE(set_system_proxy(false, 43210).ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
}

TEST_F(SystemProxy, NoListenPortMeansTheDefaultPort) {
  ASSERT_TRUE(set_system_proxy(true, 0).ok());
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "2080");
}

// A backend that accepts writes and keeps nothing: every "set" exits 0, yet
// the desktop was never switched. Reading the mode back catches it.
TEST_F(SystemProxy, WriteThatDidNotStickIsAFailure) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  auto st = set_system_proxy(true, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(),
            "gsettings 设置系统代理失败: 读回 org.gnome.system.proxy mode 为 'none'，应为 'manual'");
}

// Every command is tried and every failure named, in order, joined by "; ".
TEST_F(SystemProxy, FailingCommandsAreAllReported) {
  std::filesystem::create_directories(root / "no-schemas");
  ::setenv("GSETTINGS_SCHEMA_DIR", (root / "no-schemas").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", (root / "no-schemas").c_str(), 1);
  auto st = set_system_proxy(false, 0);
  ASSERT_FALSE(st.ok());
  const std::string& msg = st.error().outermost();
  EXPECT_EQ(msg.rfind("gsettings 设置系统代理失败: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("org.gnome.system.proxy"), std::string::npos) << msg;
  EXPECT_NE(msg.find("; 读回 org.gnome.system.proxy mode 失败: "), std::string::npos) << msg;

  // Switching on without the user's values to keep would lose them at the
  // next crash: nothing is written and the error says why.
  auto on = set_system_proxy(true, 0);
  ASSERT_FALSE(on.ok());
  EXPECT_EQ(on.error().outermost(),
            "gsettings 设置系统代理失败: 无法读取用户原有的代理设置 org.gnome.system.proxy.http host");
  EXPECT_FALSE(std::filesystem::exists(root / "home" / ".zorvshield" / "sysproxy.kept.json"));
}

TEST_F(SystemProxy, WithoutGsettingsNothingHappens) {
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  ::setenv("PATH", (root / "empty-bin").c_str(), 1);
  auto st = set_system_proxy(true, 0);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
}

// Every gsettings process is waited for in turn on the connect's path, so a
// switch on reads the user's values with one listing, not one process a key:
// the probe, the listing, the eight writes and the read-back. The values it
// keeps are still the user's own, quotes and all.
TEST_F(SystemProxy, SwitchOnReadsTheUsersValuesInOneProcess) {
  set("org.gnome.system.proxy.http", "host", "it's a proxy");
  set("org.gnome.system.proxy", "ignore-hosts", "@as []");
  set("org.gnome.system.proxy", "mode", "auto");

  // A gsettings in front of the real one that notes each run.
  auto real = run_to_completion("sh", {"-c", "command -v gsettings"});
  ASSERT_TRUE(real.ok() && real->success());
  std::string real_path = real->out;
  while (!real_path.empty() && real_path.back() == '\n') real_path.pop_back();
  const auto bin = root / "counting-bin";
  const auto runs = root / "runs";
  std::filesystem::create_directories(bin);
  {
    std::ofstream shim(bin / "gsettings");
    shim << "#!/bin/sh\necho \"$1\" >> '" << runs.string() << "'\nexec '" << real_path << "' \"$@\"\n";
  }
  std::filesystem::permissions(bin / "gsettings", std::filesystem::perms(0755));
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  auto on = set_system_proxy(true, 43210);
  std::ifstream in(runs);
  std::vector<std::string> seen;
  for (std::string line; std::getline(in, line);) seen.push_back(line);
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(on.ok()) << on.error().full();
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "set"), 8);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "list-recursively"), 1);
  EXPECT_TRUE(system_proxy_points_at(43210));

  ASSERT_TRUE(set_system_proxy(false, 43210).ok());
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "\"it's a proxy\"");
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), "@as []");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'auto'");
}
