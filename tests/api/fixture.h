#pragma once
// Each test gets its own HOME (so its data directory starts empty), a client
// configuration, a control-plane client of its own over a core it sets by
// hand (on the real clock unless a test sets `options_.clock`), the commands
// on a table of their own, and a mock control plane.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/data_dir.h"
#include "api/install_id.h"
#include "commands/commands.h"
#include "singbox/engine.h"
#include "dispatch.h"
#include "fake_clock.h"
#include "mock.h"
#include "base/deploy.h"
#include "base/json.h"

namespace zorv::test {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The engine as the client sees it, set by each test.
class TestCore final : public api::LocalCore {
 public:
  bool core_connected() const override { return connected.load(); }
  uint16_t listen_port() const override { return port.load(); }
  std::vector<std::string> bundled_ruleset_tags() const override {
    std::lock_guard lk(mu);
    return tags;
  }
  void set_tags(std::vector<std::string> t) {
    std::lock_guard lk(mu);
    tags = std::move(t);
  }
  std::atomic<bool> connected{false};
  std::atomic<uint16_t> port{0};

 private:
  mutable std::mutex mu;
  std::vector<std::string> tags;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("zorv-api-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    reset_state();
    rebuild_client();
    mock_ = std::make_unique<mockcp::Server>(ZORV_TEST_PKI);
  }
  void TearDown() override {
    table_.reset();
    client_.reset();  // waits for its background re-probes
    engine_.reset();
    mock_->stop();
    std::filesystem::remove_all(home_);
  }
  // A new client configuration, which reads the file afresh.
  void reset_state() { config_ = std::make_unique<api::ClientConfig>(); }
  // A restart of the process: the caches of the data directory and a new client.
  void restart() {
    table_.reset();
    client_.reset();
    engine_.reset();
    reset_state();
    rebuild_client();
  }
  // A new client with `options_` (a restart of the process, as far as the
  // client's own state goes), and the commands on a new table over it.
  void rebuild_client() {
    table_.reset();
    client_.reset();
    engine_.reset();
    client_ = std::make_unique<api::Client>(core_, *config_, options_);
    engine_ = std::make_unique<singbox::Engine>(*config_, *options_.clock);
    table_ = std::make_unique<dispatch::CommandTable>();
    commands::register_app(*table_, *engine_);
    commands::register_api(*table_, *client_);
  }
  // The client's time-outs, starts, pauses and intervals on `clock_`, which
  // moves only when the test moves it.
  void use_fake_clock() {
    options_.clock = &clock_;
    rebuild_client();
  }
  api::Client& cp() { return *client_; }
  api::ClientConfig& config() { return *config_; }
  api::Bases& bases() { return client_->bases(); }
  Answer invoke(const std::string& name, const Json& args) { return invoke_on(*table_, name, args); }
  std::filesystem::path data_dir() const { return home_ / ".zorvshield"; }
  // A client configuration as the control plane pushed it: on disk and in
  // the configuration the client reads.
  void write_clientcfg(const Json& cfg) { config_->store(cfg); }
  // Turns every built-in seed off so that only the bases a test names are tried.
  Json no_seeds() const { return Json{{"disabled_seeds", deploy::get_strings("seed_bases")}}; }
  void write_bootstrap(const std::vector<std::string>& bases) {
    write_text(data_dir() / "bootstrap.json", dump(Json(bases)));
  }

  static double secs_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  std::filesystem::path home_;
  FakeClock clock_;
  TestCore core_;
  api::ClientOptions options_;
  std::unique_ptr<api::ClientConfig> config_;
  std::unique_ptr<api::Client> client_;
  // The application commands answer about an engine that never started.
  std::unique_ptr<singbox::Engine> engine_;
  std::unique_ptr<dispatch::CommandTable> table_;
  std::unique_ptr<mockcp::Server> mock_;
};

inline mockcp::Rule reply(std::string method, std::string path, int status, std::string body = "",
                          std::string content_type = "application/json") {
  mockcp::Rule r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.reply.status = status;
  r.reply.body = std::move(body);
  r.reply.content_type = std::move(content_type);
  return r;
}

}  // namespace zorv::test
