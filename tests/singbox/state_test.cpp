#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/data_dir.h"
#include "singbox/engine.h"
#include "singbox/log_ring.h"
#include "singbox/process.h"
#include <fstream>

#include "test_env.h"

using namespace zorv;
using namespace zorv::singbox;

namespace {
// A listening socket on 127.0.0.1:port, or -1 when somebody else listens
// there. SO_REUSEADDR: connections of an earlier test may linger in TIME_WAIT.
int occupy(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

TEST(EngineState, BeforeAnyStart) {
  api::ClientConfig config;
  Engine engine{config};
  EXPECT_FALSE(engine.is_running());
  EXPECT_EQ(engine.listen_port(), 0);
  EXPECT_EQ(engine.clash_port(), 9090);
  EXPECT_EQ(engine.core_pid(), 0u);
  EXPECT_EQ(dump(engine.proxy_guard_state()),
            R"({"mode":"off","ok":false,"checked":true,"detail":"未连接","repairs":0,"last_error":""})");
}

TEST(EngineState, RingKeepsTheLast200Lines) {
  LogRing ring;
  ring.clear();
  for (int i = 1; i <= 201; ++i) ring.push("line " + std::to_string(i) + "\n");
  auto lines = ring.recent();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 2\n");
  EXPECT_EQ(lines.back(), "line 201\n");
  ring.clear();
  EXPECT_TRUE(ring.recent().empty());
}

TEST(EngineState, PortsFallBackWhenTaken) {
  int a = occupy(kPreferredListenPort);
  int b = occupy(kPreferredClashPort);
  auto listen = pick_listen_port();
  ASSERT_TRUE(listen.ok());
  EXPECT_NE(*listen, kPreferredListenPort);
  EXPECT_NE(*listen, 0);
  uint16_t controller = pick_clash_port();
  EXPECT_GE(controller, kFallbackClashFirst);
  EXPECT_LE(controller, kFallbackClashLast);
  EXPECT_FALSE(port_free(kPreferredClashPort));
  for (int fd : {a, b})
    if (fd >= 0) ::close(fd);
}

// Stopping with nothing running zeroes the port and removes the marker, and
// leaves the desktop's proxy alone: this process never switched it on.
class EngineStop : public test::ScratchEnv {
 protected:
  api::ClientConfig config;
  Engine engine{config};
};
TEST_F(EngineStop, WithNothingRunning) {
  // A start that failed at the launch (no core beside the test binary) holds
  // its port until the next stop, and never switched the proxy on.
  ASSERT_FALSE(engine.start(R"({"outbounds":[{"type":"direct","tag":"direct"}]})", false).ok());
  const uint16_t held = engine.listen_port();
  ASSERT_NE(held, 0);
  auto marker = root / "home" / ".zorvshield" / "session.json";
  std::filesystem::create_directories(marker.parent_path());
  std::ofstream(marker) << R"({"mode":"proxy","port":)" + std::to_string(held) + R"(,"pid":0})";
  ASSERT_TRUE(run_to_completion("gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"})->success());
  ASSERT_TRUE(engine.stop().ok());
  auto mode = run_to_completion("gsettings", {"get", "org.gnome.system.proxy", "mode"});
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->out, "'manual'\n");
  EXPECT_EQ(engine.listen_port(), 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(engine.is_running());
}

TEST_F(EngineStop, TunIsRefusedBeforeAnything) {
  engine.logs().clear();
  engine.logs().push("kept\n");
  auto st = engine.start("{}", true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(), "当前平台暂不支持增强模式(TUN), 请使用默认的系统代理模式");
  EXPECT_FALSE(engine.tun_mode_active());
  EXPECT_EQ(engine.listen_port(), 0);
  EXPECT_EQ(engine.logs().recent(), std::vector<std::string>{"kept\n"});
  EXPECT_FALSE(std::filesystem::exists(root / "data" / "com.zorvshield.desktop" / "singbox.config.json"));
}

// The test binary has no core beside it: the start gets as far as the launch,
// names the place it looked, and keeps what it had chosen until the next stop.
TEST_F(EngineStop, MissingCoreIsNamed) {
  auto st = engine.start(R"({"outbounds":[{"type":"direct","tag":"direct"}]})", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().outermost(), "找不到 sing-box sidecar，请确认 " + sidecar_path().string() + " 存在");
  EXPECT_NE(engine.listen_port(), 0);
  EXPECT_FALSE(engine.is_running());
  auto config = root / "data" / "com.zorvshield.desktop" / "singbox.config.json";
  EXPECT_TRUE(std::filesystem::exists(config));
  EXPECT_FALSE(std::filesystem::exists(root / "home" / ".zorvshield" / "session.json"));
  ASSERT_TRUE(engine.stop().ok());
  EXPECT_EQ(engine.listen_port(), 0);
}
