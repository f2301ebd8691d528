// How long the connect button takes, per control-plane behaviour, against the
// floor every connect pays: the core's 1.5 s survival wait plus one egress
// round trip through the line (measured here, in the same run).
//   smart_connect_bench [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "harness.h"

using namespace zorv::smarttest;
using Clock = std::chrono::steady_clock;

namespace {
double secs(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double egress_round_trip(const std::string& url, uint16_t port) {
  std::string cmd = "curl -s -o /dev/null -m 5 --noproxy '' -x http://127.0.0.1:" + std::to_string(port) + " " + url;
  auto t = Clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return secs(t);
}
}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  auto root = fs::temp_directory_path() / ("zorv-smart-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (auto d : {"home/.zorvshield", "config", "data", "cache", "tmp"}) fs::create_directories(root / d);
  Line line;
  if (!line.start()) return std::fprintf(stderr, "ss-server did not start\n"), 1;
  mockcp::Server mock(ZORV_TEST_PKI);
  mock.add_https("cp");
  mock.add_blackhole("hole");
  mock.add_http("site");
  mock.on("site", mockcp::Rule{"*", "/generate_204", mockcp::Reply{204, {}, "", "text/plain"}});
  const std::string good = subscription({{"hk-1", line.port}});
  const std::string dead = subscription({{"x-dead", mockcp::closed_port()}});
  std::string body = good;
  mock.on("cp", mockcp::Rule{"*", "/sub/*", {}, 0, false, -1, [&](const mockcp::Recorded& r) {
                               bool backup = r.query.find("backup=1") != std::string::npos;
                               return mockcp::Reply{200, {}, backup ? good : body, "application/json"};
                             }});
  const std::string probe = mock.base("site") + "/generate_204";
  std::ofstream(root / "home/.zorvshield/clientcfg.json") << json{
      {"disabled_seeds",
       {"https://localhost:18602", "https://localhost:18603", "https://127.0.0.1:18604", "https://127.0.0.1:18605"}},
      {"api_connect_timeout_ms", 1000},
      {"egress_probe_urls", {probe}}}.dump();
  const std::string refused = "https://127.0.0.1:" + std::to_string(mockcp::closed_port());
  auto args = [](const std::string& base, const char* user) {
    return json{{"args", {{"api_base", base}, {"user_uuid", user}, {"tun_mode", false}, {"mode", "connect"}}}};
  };

  Runner r(root, (root / "home").string());
  std::printf("%-22s %8s %8s %8s\n", "behaviour", "answer s", "floor s", "ratio");
  for (int i = 0; i < rounds; ++i) {
    struct Case {
      const char* name;
      std::string base;
      const char* user;
      std::string body;
      bool backup;
    };
    std::vector<Case> cases{{"healthy", mock.base("cp"), kUser, good, false},
                            {"refusing (sealed copy)", refused, kUser, good, false},
                            {"hanging (sealed copy)", mock.base("hole"), kUser, good, false},
                            {"all dead -> backup", mock.base("cp"), kOtherUser, dead, true}};
    for (const auto& c : cases) {
      body = c.body;
      auto t = Clock::now();
      auto a = r.call("cmd_connect_smart", args(c.base, c.user));
      if (c.backup) a = r.call("cmd_connect_backup", args(c.base, c.user));
      double took = secs(t);
      auto port = r.call("cmd_current_port").value.get<uint16_t>();
      double rtt = egress_round_trip(probe, port);
      double floor = 1.5 + rtt;
      bool ok = a.ok && a.value.value("connected", false);
      std::printf("%-22s %8.2f %8.2f %8.2f%s\n", c.name, took, floor, took / floor, ok ? "" : "  (not connected)");
      std::fflush(stdout);
      r.call("cmd_disconnect");
    }
  }
  line.stop();
  mock.stop();
  fs::remove_all(root);
  return 0;
}
