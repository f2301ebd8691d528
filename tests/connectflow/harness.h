#pragma once
// The pieces a smart-connect run needs on loopback: shadowsocks lines
// (ss-server, outgoing traffic from 127.0.0.2), subscriptions over them, and
// the headless runner fed through a FIFO. Shared by the tests and the benchmark.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mock.h"

extern char** environ;

namespace zorv::smarttest {

using nlohmann::json;
namespace fs = std::filesystem;

const char* kPassword = "zorv-test-pw";
const char* kMethod = "aes-256-gcm";
const char* kUser = "5c1d2e3f-0000-4a4a-8b8b-000000000001";
const char* kOtherUser = "5c1d2e3f-0000-4a4a-8b8b-000000000002";

// One ss-server on loopback; its outgoing connections come from 127.0.0.2.
struct Line {
  pid_t pid = 0;
  int port = 0;
  bool start() {
    port = mockcp::closed_port();
    std::string p = std::to_string(port);
    std::vector<const char*> argv{ZORV_SS_SERVER, "-s", "127.0.0.1", "-p", p.c_str(),   "-k",
                                  kPassword,      "-m", kMethod,     "-b", "127.0.0.2", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid, ZORV_SS_SERVER, &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    for (int i = 0; i < 100 && !mockcp::port_open(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return mockcp::port_open(port);
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }
};

json ss(const std::string& tag, int port) {
  return {{"type", "shadowsocks"}, {"tag", tag},        {"server", "127.0.0.1"},
          {"server_port", port},   {"method", kMethod}, {"password", kPassword}};
}

// A subscription: "select" over "auto" and the lines, "auto" over the lines.
std::string subscription(const std::vector<std::pair<std::string, int>>& lines) {
  json tags = json::array();
  for (const auto& [t, _] : lines) tags.push_back(t);
  json sel = tags;
  sel.insert(sel.begin(), "auto");
  json outs = json::array({{{"type", "selector"}, {"tag", "select"}, {"outbounds", sel}},
                           {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", tags}}});
  for (const auto& [t, p] : lines) outs.push_back(ss(t, p));
  outs.push_back({{"type", "direct"}, {"tag", "direct"}});
  return json{{"log", {{"level", "warn"}}}, {"outbounds", outs}}.dump();
}

struct Answer {
  bool ok = false;
  json value;
};

// One runner process for the whole case: the active configuration lives in it.
class Runner {
 public:
  Runner(const fs::path& root, const std::string& home) {
    static int n = 0;
    fifo_ = root / ("script-" + std::to_string(++n));
    ::mkfifo(fifo_.c_str(), 0600);
    std::string env = "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy ";
    env += "HOME='" + home + "' XDG_CONFIG_HOME='" + (root / "config").string() + "' XDG_DATA_HOME='" +
           (root / "data").string() + "' XDG_CACHE_HOME='" + (root / "cache").string() + "' TMPDIR='" +
           (root / "tmp").string() + "' GSETTINGS_BACKEND=keyfile NO_COLOR=1 ZORVVPN_LOG=info ";
    std::string cmd = env + "'" ZORV_INVOKE "' --script '" + fifo_.string() + "' 2>&1";
    out_ = ::popen(cmd.c_str(), "r");
    in_ = std::fopen(fifo_.c_str(), "w");
  }
  ~Runner() {
    if (in_) std::fclose(in_);
    if (out_) {
      char buf[65536];
      while (std::fgets(buf, sizeof buf, out_)) log_.emplace_back(buf);
      ::pclose(out_);
    }
  }
  Answer call(const std::string& name, const json& args = json::object()) {
    std::string line = name + " " + args.dump() + "\n";
    std::fputs(line.c_str(), in_);
    std::fflush(in_);
    char buf[1 << 20];
    while (std::fgets(buf, sizeof buf, out_)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      bool ok = l.rfind("ok ", 0) == 0;
      if (ok || l.rfind("err ", 0) == 0) return Answer{ok, json::parse(l.substr(ok ? 3 : 4))};
      log_.push_back(l);
    }
    return Answer{false, "runner ended"};
  }
  const std::vector<std::string>& log() const { return log_; }

 private:
  fs::path fifo_;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
  std::vector<std::string> log_;
};

}  // namespace zorv::smarttest
