// mockcp: the mock control plane as a process, for the demo and for manual runs.
//   mockcp PKI_DIR [--primary PORT] [--seed PORT]... [--probe PORT] [--log FILE] [--subscription FILE]
// Serves the account endpoints on the primary (and on every seed) over HTTPS
// with the test PKI, an update manifest for the running version signed with
// PKI_DIR/minisign.key (when the build made one), a plain-HTTP probe listener answering "/generate_204" and
// "/cdn-cgi/trace", prints "ready" once listening and runs until SIGTERM/SIGINT.
// With --log, every request is appended as one JSON line (method, target, headers, body).
// With --subscription, the lines of FILE (a core configuration) are served
// instead of the built-in two-line subscription.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "account.h"
#include "mock.h"
#include "update.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: mockcp PKI_DIR [--primary PORT] [--seed PORT]... [--probe PORT] [--log FILE] "
                 "[--subscription FILE]\n");
    return 2;
  }
  int primary = 18601, probe = 18610;
  std::vector<int> seeds;
  std::string log_path;
  mockcp::AccountOptions account;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--primary") primary = std::atoi(argv[i + 1]);
    else if (opt == "--seed") seeds.push_back(std::atoi(argv[i + 1]));
    else if (opt == "--probe") probe = std::atoi(argv[i + 1]);
    else if (opt == "--log") log_path = argv[i + 1];
    else if (opt == "--subscription") {
      std::ifstream in(argv[i + 1]);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in || !nlohmann::json::accept(text)) {
        std::fprintf(stderr, "--subscription %s: not a readable JSON file\n", argv[i + 1]);
        return 2;
      }
      account.subscription = text;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  mockcp::Server server(argv[1]);
  std::ofstream log;
  std::mutex log_mu;
  if (!log_path.empty()) log.open(log_path, std::ios::app);
  server.set_observer([&](const mockcp::Recorded& r) {
    if (!log.is_open()) return;
    nlohmann::json h = nlohmann::json::object();
    for (const auto& [k, v] : r.headers) h[k] = v;
    nlohmann::json line{
        {"listener", r.listener}, {"method", r.method}, {"target", r.target}, {"headers", h}, {"body", r.body}};
    std::lock_guard lk(log_mu);
    log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
  });
  auto update_key = mockcp::SigningKey::load(std::string(argv[1]) + "/minisign.key");
  auto serve_update = [&](const std::string& name) {
    if (update_key) mockcp::install_update(server, name, *update_key, {MOCKCP_UPDATE_VERSION});
  };
  try {
    server.add_https("primary", "server", primary);
    serve_update("primary");  // before the account's catch-all rule
    mockcp::install_account(server, "primary", account);
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::string name = "seed" + std::to_string(i);
      server.add_https(name, "server", seeds[i]);
      serve_update(name);
      mockcp::install_account(server, name, account);
    }
    server.add_http("probe", probe);
    mockcp::Rule r204;
    r204.method = "GET";
    r204.path = "/generate_204";
    r204.reply.status = 204;
    server.on("probe", r204);
    mockcp::Rule trace;
    trace.method = "GET";
    trace.path = "/cdn-cgi/trace";
    trace.reply = {200, {}, "ip=127.0.0.1\nloc=ZZ\n", "text/plain"};
    server.on("probe", trace);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("ready primary=%s\n", server.base("primary").c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
