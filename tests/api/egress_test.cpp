#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "api/egress.h"
#include "fixture.h"

extern char** environ;

namespace zorv::test {
namespace {

// A real forward proxy (tinyproxy) on loopback stands in for the core's
// mixed inbound.
class EgressTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (std::string(ZORV_TINYPROXY).empty()) GTEST_SKIP() << "tinyproxy not installed";
    proxy_port_ = mockcp::closed_port();
    auto conf = home_ / "tinyproxy.conf";
    write_text(conf, "Port " + std::to_string(proxy_port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n");
    std::string bin = ZORV_TINYPROXY, c = conf.string();
    char* argv[] = {bin.data(), const_cast<char*>("-d"), const_cast<char*>("-c"), c.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 100 && !mockcp::port_open(proxy_port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(mockcp::port_open(proxy_port_));
    mock_->add_http("web");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ApiTest::TearDown();
  }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }
  std::string url(const std::string& path) const { return mock_->base("web") + path; }

  pid_t pid_ = -1;
  int proxy_port_ = 0;
};

TEST_F(EgressTest, FirstTwoHundredSomethingWins) {
  mock_->on("web", reply("GET", "/busy", 503, "busy"));
  auto slow204 = reply("GET", "/ok", 204);
  slow204.delay_ms = 200;
  mock_->on("web", slow204);
  write_clientcfg(Json{{"egress_probe_urls", {url("/busy"), url("/ok"), url("/never")}}});
  auto r = api::test_proxy(config(), proxy());
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.reason);
  EXPECT_GE(r.latency_ms, 200u);  // counted from the start of the test
  EXPECT_LT(r.latency_ms, 3000u);
  auto seen = mock_->requests("web");
  ASSERT_EQ(seen.size(), 2u);                     // the third URL is not tried
  EXPECT_FALSE(seen[0].header("x-zorv-client"));  // not a control-plane request
}

// The answer's head decides; a body that comes late (past the 5 s limit) is
// never waited for.
TEST_F(EgressTest, HeadDecidesWithoutWaitingForTheBody) {
  auto late = reply("GET", "/late", 200, "page");
  late.reply.body_delay_ms = 5500;
  mock_->on("web", late);
  write_clientcfg(Json{{"egress_probe_urls", {url("/late")}}});
  auto r = api::test_proxy(config(), proxy());
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.reason);
  EXPECT_LT(r.latency_ms, 2000u);
}

TEST_F(EgressTest, AtMostThreeUrlsAndTheLatestResultWins) {
  mock_->on("web", reply("GET", "/busy", 503, "busy"));
  mock_->on("web", reply("GET", "/ok", 204));
  write_clientcfg(Json{{"egress_probe_urls", {url("/busy"), url("/busy"), "  " + url("/busy") + " ", url("/ok")}}});
  auto r = api::test_proxy(config(), proxy());
  EXPECT_EQ(r.status, 503);
  EXPECT_FALSE(r.reason);
  EXPECT_EQ(mock_->requests("web").size(), 3u);
}

TEST_F(EgressTest, TimeoutAfterAnErrorAnswerReportsTheTimeout) {
  mock_->on("web", reply("GET", "/busy", 503, "busy"));
  auto h = reply("GET", "/hang", 200);
  h.hang = true;
  mock_->on("web", h);
  write_clientcfg(Json{{"egress_probe_urls", {url("/busy"), url("/hang")}}});
  auto r = api::test_proxy(config(), proxy());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.reason, "请求超时（5s）— 节点 / DNS 卡住，所有 outbound 都没在 5s 内响应");
  EXPECT_GE(r.latency_ms, 5000u);
  EXPECT_LT(r.latency_ms, 7000u);
}

TEST_F(EgressTest, NoProxyListeningAndBadProxyUrl) {
  write_clientcfg(Json{{"egress_probe_urls", {url("/ok")}}});
  auto r = api::test_proxy(config(), "http://127.0.0.1:" + std::to_string(mockcp::closed_port()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.reason, "无法建立到节点的连接 — 所有 outbound 都不可达（节点 IP 被封 / DNS 卡死 / GFW 阻断）");
  r = api::test_proxy(config(), "not a url");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.latency_ms, 0u);
  ASSERT_TRUE(r.reason);
  EXPECT_EQ(r.reason->rfind("代理 URL 无效: ", 0), 0u);
  EXPECT_TRUE(mock_->requests("web").empty());
}

// NO_PROXY in the environment must not route a probe around the proxy: the
// answer would then prove nothing about the proxy's egress.
TEST_F(EgressTest, NoProxyVariablesDoNotBypassTheProxy) {
  mock_->on("web", reply("GET", "/ok", 204));
  write_clientcfg(Json{{"egress_probe_urls", {url("/ok")}}});
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "*", 1);
  auto r = api::test_proxy(config(), "http://127.0.0.1:" + std::to_string(mockcp::closed_port()));
  auto through = api::test_proxy(config(), proxy());
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.reason, "无法建立到节点的连接 — 所有 outbound 都不可达（节点 IP 被封 / DNS 卡死 / GFW 阻断）");
  EXPECT_EQ(through.status, 204);
  auto seen = mock_->requests("web");
  ASSERT_EQ(seen.size(), 1u);  // only the probe that went through tinyproxy
  EXPECT_TRUE(seen[0].header("via")) << "tinyproxy adds a Via header";
}

TEST_F(EgressTest, BuiltInUrlWhenTheConfigurationHasNoneUsable) {
  for (const char* cfg : {R"({})", R"({"egress_probe_urls":["ftp://x", "  ", 5, "HTTP://upper"]})"}) {
    write_clientcfg(Json::parse(cfg));
    EXPECT_EQ(api::egress_probe_urls(config()), (std::vector<std::string>{deploy::get_string("egress_probe_url")}))
        << cfg;
  }
  // The loopback deployment's probe URL, served here for this one test.
  mockcp::Server builtin(ZORV_TEST_PKI);
  builtin.add_http("probe", 18610);
  builtin.on("probe", reply("GET", "/generate_204", 204));
  auto r = api::test_proxy(config(), proxy());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(builtin.requests("probe").size(), 1u);
}

}  // namespace
}  // namespace zorv::test
