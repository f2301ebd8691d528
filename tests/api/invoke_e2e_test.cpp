// End to end through the headless runner: one zorvvpn-invoke process runs a
// script of commands against the mock, with every log level switched on.
#include <cstdio>

#include "account.h"
#include "api/errors.h"
#include "fixture.h"

namespace zorv::test {
namespace {

struct Run {
  std::vector<std::string> answers;  // "ok …" / "err …" lines in order
  std::vector<std::string> log;      // everything else
};

Run run_script(const std::filesystem::path& home, const std::string& script) {
  auto file = home / "script.txt";
  write_text(file, script);
  std::string cmd = "env HOME='" + home.string() + "' ZORVVPN_LOG=trace NO_COLOR=1 '" ZORV_INVOKE "' --script '" +
                    file.string() + "' 2>&1";
  Run run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind("ok ", 0) == 0 || line.rfind("err ", 0) == 0) run.answers.push_back(line);
    else run.log.push_back(line);
  }
  ::pclose(p);
  return run;
}

using InvokeE2E = ApiTest;

TEST_F(InvokeE2E, SessionThroughTheRunnerLogsNoSecrets) {
  mock_->add_https("cp");
  mock_->add_https("broken");
  mock_->on("broken", reply("*", "*", 502, R"({"error":{"message":"upstream"}})"));
  mockcp::AccountOptions opts;
  opts.client_config = dump(Json{{"bootstrap_endpoints", {"@self@"}},
                                 {"bootstrap_scope", "public"},
                                 {"disabled_seeds", deploy::get_strings("seed_bases")}});
  mockcp::install_account(*mock_, "cp", opts);
  write_clientcfg(no_seeds());
  const std::string cp = mock_->base("cp"), broken = mock_->base("broken");
  auto line = [](const std::string& cmd, const Json& args) { return cmd + " " + dump(args) + "\n"; };
  std::string script =
      line("cmd_fetch_user", {{"apiBase", broken}, {"accessToken", "at-early-secret"}}) +
      line("cmd_login", {{"apiBase", cp}, {"email", "demo@zorv.test"}, {"password", "wrong-pass-x"}}) +
      line("cmd_login", {{"apiBase", cp}, {"email", "demo@zorv.test"}, {"password", "demo-pass"}}) +
      line("cmd_refresh", {{"apiBase", cp}, {"refreshToken", "rt-1-secret"}}) +
      line("cmd_refresh", {{"apiBase", cp}, {"refreshToken", "rt-1-secret"}}) +
      line("cmd_change_password", {{"apiBase", cp},
                                   {"accessToken", "at-1-secret"},
                                   {"currentPassword", "demo-pass"},
                                   {"newPassword", "n3w-Secret!"}}) +
      line("cmd_login",
           {{"apiBase", cp}, {"email", "2fa@zorv.test"}, {"password", "demo-pass"}, {"totpCode", "123456"}}) +
      line("cmd_enable_2fa", {{"apiBase", cp}, {"accessToken", "at-3-secret"}, {"code", "123456"}}) +
      line("cmd_fetch_user", {{"apiBase", cp}, {"accessToken", "at-3-secret"}}) +
      line("cmd_list_devices", {{"apiBase", cp}, {"accessToken", "at-3-secret"}}) +
      line("cmd_kick_device", {{"apiBase", cp}, {"accessToken", "at-3-secret"}, {"deviceId", "dev-1"}}) +
      line("cmd_fetch_subscription", {{"apiBase", cp}, {"userUuid", "u-1"}, {"subUrl", cp + "/sub/Tok_demo-1"}}) +
      line("cmd_client_config", Json::object());
  auto run = run_script(home_, script);
  ASSERT_EQ(run.answers.size(), 13u) << (run.log.empty() ? "" : run.log.back());
  EXPECT_EQ(run.answers[0], "err " + dump(Json{{"code", nullptr},
                                               {"device_limit", nullptr},
                                               {"message", api::connect_message()},
                                               {"status", nullptr}}));
  EXPECT_EQ(run.answers[1],
            R"(err {"code":"invalid_credentials","device_limit":null,"message":"邮箱或密码错误","status":401})");
  EXPECT_EQ(run.answers[2].rfind(R"(ok {"access_token":"at-1-secret","refresh_token":"rt-1-secret",)", 0), 0u);
  EXPECT_EQ(run.answers[3], run.answers[4]);  // the gate answered the second renewal
  EXPECT_EQ(run.answers[3], R"(ok {"access_token":"at-2-secret","refresh_token":"rt-2-secret","expires_in":3600})");
  EXPECT_EQ(run.answers[5], "ok null");
  EXPECT_EQ(run.answers[6].rfind(R"(ok {"access_token":"at-3-secret")", 0), 0u);
  EXPECT_EQ(run.answers[7], "ok null");
  EXPECT_EQ(run.answers[8].rfind(R"(ok {"created_at":"2026-01-01T00:00:00Z","email":"demo@zorv.test")", 0), 0u)
      << run.answers[8];
  EXPECT_EQ(run.answers[9].rfind(R"(ok {"items":[{"device_id":"dev-1",)", 0), 0u) << run.answers[9];
  EXPECT_EQ(run.answers[10], "ok null");
  EXPECT_EQ(run.answers[11].rfind(R"(ok "{\"log\")", 0), 0u);
  EXPECT_EQ(run.answers[12].rfind(R"(ok {"bootstrap_endpoints":[")", 0), 0u);

  size_t refreshes = 0;
  for (auto& rq : mock_->requests("cp")) refreshes += rq.path == "/api/v1/auth/refresh";
  EXPECT_EQ(refreshes, 1u);
  EXPECT_EQ(mock_->requests("cp").back().target, "/sub/Tok_demo-1?type=singbox");

  // The log is live (the 502 left its warning) and carries no secret.
  bool warned = false;
  for (const auto& l : run.log) warned |= l.find("HTTP 502 视作入口不可达(不是会话失效)") != std::string::npos;
  EXPECT_TRUE(warned);
  for (const auto& l : run.log)
    for (const char* secret : {"demo-pass", "wrong-pass-x", "n3w-Secret!", "123456", "at-early-secret", "at-1-secret",
                               "rt-1-secret", "at-2-secret", "rt-2-secret", "at-3-secret"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  // The files of the data directory hold no token or password either.
  for (auto& e : std::filesystem::directory_iterator(data_dir())) {
    auto text = read_text(e.path());
    for (const char* secret : {"demo-pass", "secret", "123456"})
      EXPECT_EQ(text.find(secret), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace zorv::test
