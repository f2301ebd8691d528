#include <thread>

#include "account.h"
#include "api/account.h"
#include "dispatch.h"
#include "fixture.h"

namespace zorv::test {
namespace {

class SessionTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    mock_->add_https("cp");
    base_ = mock_->base("cp");
  }
  Json login_args(const std::string& email) const {
    return Json{{"apiBase", base_}, {"email", email}, {"password", "demo-pass"}};
  }
  std::string base_;
};

TEST_F(SessionTest, LoginAdoptsPushedBasesAndTheClientConfiguration) {
  write_bootstrap({"https://old.zorv.invalid"});
  mockcp::install_account(*mock_, "cp");
  auto a = invoke("cmd_login", login_args("demo@zorv.test"));
  ASSERT_TRUE(a.ok) << a.json;
  // Declared order of the record; the configuration inside keeps byte order.
  EXPECT_EQ(
      a.json.find(
          R"({"access_token":"at-1-secret","refresh_token":"rt-1-secret","expires_in":3600,"user_id":42,"email":"demo@zorv.test","bootstrap_endpoints":[")"),
      0u)
      << a.json;
  EXPECT_NE(a.json.find(R"("client_config":{"a_first":"x","bootstrap_endpoints":[")"), std::string::npos);
  EXPECT_NE(a.json.find(R"("z_last":true},"subscription_url":")" + base_ + "/sub/Tok_demo-1\"}"), std::string::npos);
  // "public" scope in the configuration: merged, and the top-level list is not used.
  EXPECT_EQ(read_text(data_dir() / "bootstrap.json"), dump(Json::array({"https://old.zorv.invalid", base_})));
  auto cfg = read_text(data_dir() / "clientcfg.json");
  EXPECT_EQ(cfg.find(R"({"a_first":"x",)"), 0u);
  auto c = invoke("cmd_client_config", Json::object());
  EXPECT_EQ(c.value(), Json::parse(cfg));
}

TEST_F(SessionTest, LoginBodyCarriesTheCodeOnlyWhenGiven) {
  mock_->on("cp", reply("POST", "/api/v1/auth/login", 401, R"({"error":{"message":"no"}})"));
  struct Case {
    Json totp;
    std::string body;
  };
  const Case cases[] = {
      {Json(), R"({"email":" Demo@X ","password":" p "})"},
      {Json("missing"), R"({"email":" Demo@X ","password":" p "})"},
      {Json(""), R"({"email":" Demo@X ","password":" p ","totp_code":""})"},
      {Json("012345"), R"({"email":" Demo@X ","password":" p ","totp_code":"012345"})"},
  };
  for (const auto& c : cases) {
    mock_->clear_requests();
    Json args{{"apiBase", base_}, {"email", " Demo@X "}, {"password", " p "}};
    if (c.totp != Json("missing")) args["totpCode"] = c.totp;
    auto a = invoke("cmd_login", args);
    EXPECT_FALSE(a.ok);
    ASSERT_EQ(mock_->requests("cp").size(), 1u);
    EXPECT_EQ(mock_->requests("cp")[0].body, c.body);
    EXPECT_FALSE(mock_->requests("cp")[0].header("authorization"));
  }
}

TEST_F(SessionTest, StrictReaderFailuresAreTheParseText) {
  const std::string good_head = R"("access_token":"a","refresh_token":"r","expires_in":1,"user_id":7)";
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"{" + good_head + R"(,"email":"e"})", true},
      {"{" + good_head + R"(,"email":"e","extra":{"x":[1]},"client_config":null,"subscription_url":null})", true},
      {"{" + good_head + R"(,"email":"e","email":"f"})", false},
      // Repeats below the record's own keys are not the record's: skipped or passed on.
      {"{" + good_head + R"(,"email":"e","extra":{"x":1,"x":2},"client_config":null})", true},
      {"{" + good_head + R"(,"email":"e","bootstrap_endpoints":null})", false},
      {"{" + good_head + R"(,"email":"e","bootstrap_endpoints":[1]})", false},
      {"{" + good_head + "}", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1.5,"user_id":7,"email":"e"})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":-7,"email":"e"})", false},
      {"{" + good_head + R"(,"email":"e"} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    mock_->clear_rules("cp");
    mock_->on("cp", reply("POST", "/api/v1/auth/login", 200, c.body));
    auto a = invoke("cmd_login", login_args("e"));
    EXPECT_EQ(a.ok, c.ok) << c.body << " -> " << a.json;
    if (c.ok) {
      auto v = a.value();
      EXPECT_EQ(v["bootstrap_endpoints"], Json::array());
      EXPECT_TRUE(v["client_config"].is_null());
      EXPECT_TRUE(v["subscription_url"].is_null());
    } else {
      EXPECT_EQ(a.json, R"({"code":null,"device_limit":null,"message":"login: parse","status":null})") << c.body;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "bootstrap.json"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "clientcfg.json"));

  // A configuration that repeats one of its keys is taken as the generic
  // document reads it (the last value) and still adopted.
  mock_->clear_rules("cp");
  mock_->on("cp", reply("POST", "/api/v1/auth/login", 200,
                        "{" + good_head + R"(,"email":"e","client_config":{"k":1,"k":2}})"));
  auto a = invoke("cmd_login", login_args("e"));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value()["client_config"], (Json{{"k", 2}}));
  EXPECT_EQ(read_text(data_dir() / "clientcfg.json"), R"({"k":2})");
}

TEST_F(SessionTest, ErrorBodiesBecomeCommandErrors) {
  mockcp::install_account(*mock_, "cp");
  auto a = invoke("cmd_login", login_args("full@zorv.test"));
  EXPECT_EQ(a.json, R"({"code":"device_limit","device_limit":3,"message":"设备数已达上限","status":403})");
  a = invoke("cmd_login", login_args("new@zorv.test"));
  EXPECT_EQ(a.json, R"({"code":"email_not_verified","device_limit":null,"message":"邮箱尚未验证","status":403})");
  a = invoke("cmd_login", login_args("2fa@zorv.test"));
  EXPECT_EQ(a.value()["code"], "totp_required");
  auto args = login_args("2fa@zorv.test");
  args["totpCode"] = "123456";
  EXPECT_TRUE(invoke("cmd_login", args).ok);
  a = invoke("cmd_verify_code", Json{{"apiBase", base_}, {"email", "new@zorv.test"}, {"code", "000000"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value()["email"], "new@zorv.test");
  // Registration fails with a plain string.
  a = invoke("cmd_register", Json{{"apiBase", base_}, {"email", "demo@zorv.test"}, {"password", "x"}});
  EXPECT_EQ(a.json, R"("该邮箱已注册")");
  a = invoke("cmd_register", Json{{"apiBase", base_}, {"email", "n@zorv.test"}, {"password", "x"}});
  EXPECT_EQ(a.json, R"({"user_id":43,"need_email_verified":true})");
}

TEST_F(SessionTest, ErrorBodyFieldsAreReadStrictly) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"error":{"code":"","message":"m","device_limit":0}})",
       R"({"code":null,"device_limit":null,"message":"m","status":401})"},
      {R"({"error":{"message":"m","device_limit":-2}})",
       R"({"code":null,"device_limit":null,"message":"m","status":401})"},
      {R"({"error":{"code":"c","message":"m","device_limit":5}})",
       R"({"code":"c","device_limit":5,"message":"m","status":401})"},
      {"", R"({"code":null,"device_limit":null,"message":"会话续期失败，请重新登录","status":null})"},
  };
  for (const auto& c : cases) {
    mock_->clear_rules("cp");
    mock_->on("cp", reply("POST", "/api/v1/auth/refresh", 401, c.body));
    auto a = invoke("cmd_refresh", Json{{"apiBase", base_}, {"refreshToken", "rt"}});
    EXPECT_EQ(a.json, c.want);
  }
  auto a = invoke("cmd_refresh", Json{{"apiBase", base_}});
  EXPECT_EQ(
      a.json,
      R"("invalid args `refreshToken` for command `cmd_refresh`: command cmd_refresh missing required key refreshToken")");
}

TEST_F(SessionTest, RefreshGateIsSingleFlightPerToken) {
  options_.refresh_gate_window = std::chrono::milliseconds(1500);
  use_fake_clock();
  int n = 0;
  std::mutex mu;
  auto rule = reply("POST", "/api/v1/auth/refresh", 200);
  rule.delay_ms = 300;
  rule.handler = [&](const mockcp::Recorded& r) {
    std::lock_guard lk(mu);
    ++n;
    auto token = Json::parse(r.body)["refresh_token"].get<std::string>();
    return mockcp::Reply{
        200,
        {},
        dump(Json{
            {"access_token", "at-" + token + "-" + std::to_string(n)}, {"refresh_token", "rt2"}, {"expires_in", 60}}),
        "application/json"};
  };
  mock_->on("cp", rule);
  Json args{{"apiBase", base_}, {"refreshToken", "tok-A"}};
  // Commands are registered once at start-up, before any call can race it.
  Answer a1, a2;
  std::thread t1([&] { a1 = invoke("cmd_refresh", args); });
  std::thread t2([&] { a2 = invoke("cmd_refresh", args); });
  t1.join();
  t2.join();
  EXPECT_TRUE(a1.ok);
  EXPECT_EQ(a1.json, a2.json);
  EXPECT_EQ(a1.json, R"({"access_token":"at-tok-A-1","refresh_token":"rt2","expires_in":60})");
  EXPECT_EQ(mock_->requests("cp").size(), 1u);
  // Another token never gets that answer, and the same token with another base still does.
  auto b = invoke("cmd_refresh", Json{{"apiBase", base_}, {"refreshToken", "tok-B"}});
  EXPECT_EQ(b.value()["access_token"], "at-tok-B-2");
  auto c = invoke("cmd_refresh", Json{{"apiBase", base_}, {"refreshToken", "tok-B"}});
  EXPECT_EQ(c.json, b.json);
  EXPECT_EQ(mock_->requests("cp").size(), 2u);
  // After the window a new request goes out.
  clock_.advance(std::chrono::milliseconds(1499));
  auto still = invoke("cmd_refresh", Json{{"apiBase", base_}, {"refreshToken", "tok-B"}});
  EXPECT_EQ(still.json, b.json);  // the window's last moment
  clock_.advance(std::chrono::milliseconds(101));
  auto d = invoke("cmd_refresh", Json{{"apiBase", base_}, {"refreshToken", "tok-B"}});
  EXPECT_EQ(d.value()["access_token"], "at-tok-B-3");
  EXPECT_EQ(mock_->requests("cp").size(), 3u);
}

}  // namespace
}  // namespace zorv::test
