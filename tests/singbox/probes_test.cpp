#include "singbox/probes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/data_dir.h"
#include "canned_server.h"
#include "fake_clock.h"
#include "singbox/engine.h"

using namespace zorv;
using namespace zorv::singbox;

namespace {

using testsupport::CannedServer;
using testsupport::closed_port;
using zorv::test::FakeClock;

std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST(Probes, TraceLines) {
  using P = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* body;
    P want;
  } cases[] = {
      {"fl=1\nip=203.0.113.7\nloc=NL\n", P{{"203.0.113.7", "NL"}}},
      {"ip= 203.0.113.7\r\n", P{{"203.0.113.7", ""}}},
      {"ip=1.1.1.1\nip=2.2.2.2\nloc=A\nloc=B", P{{"2.2.2.2", "B"}}},
      {"ip=   \nloc=NL\n", std::nullopt},
      {"IP=1.2.3.4\n x ip=1.2.3.4\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_trace(c.body), c.want) << c.body;
}

TEST(Probes, ExitAddressThroughTheProxyWhateverTheStatus) {
  CannedServer proxy(http_answer(403, "h=x\nip=198.51.100.9\nloc=JP\n"));
  auto r = exit_ip(proxy.url(), "http://trace.example/cdn-cgi/trace");
  EXPECT_EQ(r, (std::optional<std::pair<std::string, std::string>>{{"198.51.100.9", "JP"}}));
  EXPECT_EQ(proxy.last_request().rfind("GET http://trace.example/cdn-cgi/trace HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(exit_ip("http://127.0.0.1:" + std::to_string(closed_port()), "http://trace.example/cdn-cgi/trace"),
            std::nullopt);
}

TEST(Probes, SiteProbeAnswersAndFailures) {
  CannedServer proxy(http_answer(404, "nope"));
  auto found = probe_site(proxy.url(), "http://site.example/x");
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.status, 404);
  EXPECT_FALSE(found.reason.has_value());

  auto refused = probe_site("http://127.0.0.1:" + std::to_string(closed_port()), "http://site.example/");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.reason, "连接失败");
  EXPECT_EQ(write(refused).find(R"({"ok":false,"status":0,"latency_ms":)"), 0u);
}

// The probe asks whether the site answers: the head is enough, a body that is
// slow or never ends does not turn an answer into a time-out.
TEST(Probes, SiteProbeEndsWithTheAnswersHead) {
  CannedServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial", CannedServer::Mode::Hold);
  auto p = probe_site(proxy.url(), "http://site.example/big");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.status, 200);
  EXPECT_FALSE(p.reason.has_value()) << *p.reason;

  // Redirects are still followed to the final answer.
  CannedServer hops(
      std::vector<std::string>{
          "HTTP/1.1 302 Found\r\nLocation: http://site.example/next\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
          "HTTP/1.1 503 Busy\r\nContent-Length: 1000000\r\n\r\n"},
      CannedServer::Mode::Hold);
  auto q = probe_site(hops.url(), "http://site.example/start");
  EXPECT_TRUE(q.ok);
  EXPECT_EQ(q.status, 503);
  EXPECT_EQ(hops.request_count(), 2u);
}

// Only web addresses are fetched: no local file and no other protocol, and a
// tunnel's "established" from the proxy is not taken for the site's answer.
TEST(Probes, SiteProbeRefusesOtherProtocolsAndProxyHeads) {
  CannedServer proxy(http_answer(200, "ok"));
  for (const char* url : {"file:///etc/hostname", "dict://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
    auto p = probe_site(proxy.url(), url);
    EXPECT_FALSE(p.ok) << url;
    EXPECT_EQ(p.status, 0) << url;
    ASSERT_TRUE(p.reason.has_value()) << url;
    EXPECT_NE(*p.reason, "连接失败") << url;
  }
  EXPECT_EQ(proxy.request_count(), 0u);

  CannedServer tunnel("HTTP/1.1 200 Connection established\r\n\r\n");
  auto t = probe_site(tunnel.url(), "https://site.example/");
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.status, 0);
}

// On a clock of its own: the eight seconds pass when the test says so, and
// not a moment before.
TEST(Probes, SiteProbeTimesOutAfterEightSeconds) {
  CannedServer silent("", CannedServer::Mode::Silent);
  FakeClock clock;
  auto probing =
      std::async(std::launch::async, [&] { return probe_site(silent.url(), "http://site.example/", clock); });
  ASSERT_TRUE(clock.await_wait_of_at_least(std::chrono::seconds(7)));
  clock.advance(std::chrono::milliseconds(7900));
  EXPECT_EQ(probing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // still waiting
  clock.advance(std::chrono::milliseconds(100));
  auto p = probing.get();
  auto took = clock.elapsed();
  EXPECT_EQ(p.reason, "超时(8s)");
  EXPECT_FALSE(p.ok);
  EXPECT_GE(p.latency_ms, 7900u);
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(Probes, DirectProbeOnlyForHttps) {
  CannedServer server(http_answer(200, "ok"));
  for (const std::string& url :
       {server.url() + "/", std::string("HTTPS://127.0.0.1/"), std::string("https:/"), std::string("https://")})
    EXPECT_EQ(probe_direct(url), 0) << url;
  // https to a plain-HTTP port: the TLS handshake fails, which is 0 as well.
  EXPECT_EQ(probe_direct("https://127.0.0.1:" + std::to_string(server.port()) + "/"), 0);
  EXPECT_EQ(server.last_request().find("GET / HTTP/1.1"), std::string::npos);
}

TEST(Probes, PingNode) {
  CannedServer server(http_answer(200, ""));
  for (const char* host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1"}) {
    auto ms = ping_node(host, server.port());
    ASSERT_TRUE(ms.ok()) << host << ": " << ms.error().outermost();
    // loopback connects within a millisecond: still a success, never the 0 of a failure
    EXPECT_GE(*ms, 1u) << host;
    EXPECT_LT(*ms, 3000u) << host;
  }
  auto refused = ping_node("127.0.0.1", closed_port());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "Connection refused (os error 111)");
  auto unresolvable = ping_node("", 80);
  ASSERT_FALSE(unresolvable.ok());
  EXPECT_EQ(unresolvable.error().outermost().rfind("解析失败: ", 0), 0u) << unresolvable.error().outermost();
}

// The controller is asked again while it does not listen yet, at whatever
// port the engine holds at that moment; other failures end at once.
// The pauses between the tries run on a clock of the test's, moved on once the
// selection waits: the port changes exactly between two tries.
TEST(Probes, LineSelectionThroughTheController) {
  FakeClock clock;
  std::atomic<uint16_t> port{closed_port()};
  auto select = [&](const std::string& tag) {
    return std::async(std::launch::async, [&, tag] {
      return clash_select_at([&] { return port.load(); }, [] { return std::string(); }, clock, tag);
    });
  };
  // A pause between two tries (a try's own wait for the answer is longer).
  auto pausing = [](Clock::duration left) {
    return left > Clock::duration::zero() && left <= std::chrono::milliseconds(300);
  };
  // Waits for each pause in turn and lets it pass.
  auto pass_pauses = [&](std::future<Status<>>& running) {
    while (running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      if (clock.await_waiter(pausing, std::chrono::milliseconds(100))) clock.advance(std::chrono::milliseconds(300));
  };
  auto trying = select("auto");
  pass_pauses(trying);
  auto never = trying.get();
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().outermost(), "clash-api not up yet");

  CannedServer controller(http_answer(204, ""));
  port.store(closed_port());
  auto moving = select("auto");
  ASSERT_TRUE(clock.await_waiter(pausing));  // the first try was refused
  port.store(controller.port());
  clock.advance(std::chrono::milliseconds(300));
  auto later = moving.get();
  EXPECT_TRUE(later.ok()) << later.error().outermost();
  EXPECT_EQ(controller.last_request().rfind("PUT /proxies/select HTTP/1.1\r\n", 0), 0u) << controller.last_request();

  CannedServer refusing(http_answer(404, "no such proxy"));
  port.store(refusing.port());
  auto missing = select("nope").get();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().outermost(), "clash-api select: HTTP 404");
  EXPECT_EQ(refusing.request_count(), 1u);
}

TEST(Probes, ElevatedReadsTheRealUserId) {
  struct Case {
    const char* status;
    bool want;
  } cases[] = {
      {"Name:\tx\nUid:\t0\t0\t0\t0\n", true},
      {"Name:\tx\nUid:\t1000\t0\t0\t0\n", false},  // set-user-id root: the real id is not 0
      {"Uid:\t0\r\nUid:\t5\n", true},
      {"Name:\tx\nUid:\t1000\nUid:\t0\n", false},  // only the first Uid line counts
      {"Uid:\n", false},
      {"Uid:\tx\n", false},
      {"uid:\t0\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_elevated_from_status(c.status), c.want) << c.status;
  EXPECT_EQ(is_elevated(), ::getuid() == 0);
}
