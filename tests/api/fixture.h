#pragma once
// Each test gets its own HOME (so its data directory starts empty), a fresh
// view of the process-wide client state, and a mock control plane.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/bases.h"
#include "api/data_dir.h"
#include "api/engine_view.h"
#include "api/install_id.h"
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

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("zorv-api-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    reset_state();
    mock_ = std::make_unique<mockcp::Server>(ZORV_TEST_PKI);
  }
  void TearDown() override {
    api::testing::wait_reprobes();
    mock_->stop();
    api::engine_view() = {};
    api::set_subscription_recorder(nullptr);
    std::filesystem::remove_all(home_);
  }
  static void reset_state() {
    api::testing::reset_bases();
    api::testing::reset_client_config_cache();
    api::install_id::testing::reset();
  }
  std::filesystem::path data_dir() const { return home_ / ".zorvshield"; }
  // A client configuration on disk, as a previous run would have left it.
  void write_clientcfg(const Json& cfg) {
    write_text(data_dir() / "clientcfg.json", dump(cfg));
    api::testing::reset_client_config_cache();
  }
  // Turns every built-in seed off so that only the bases a test names are tried.
  Json no_seeds() const { return Json{{"disabled_seeds", deploy::get_strings("seed_bases")}}; }
  void write_bootstrap(const std::vector<std::string>& bases) {
    write_text(data_dir() / "bootstrap.json", dump(Json(bases)));
  }

  static double secs_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  std::filesystem::path home_;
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
