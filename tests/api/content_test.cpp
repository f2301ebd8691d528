#include "account.h"
#include "api/account.h"
#include "dispatch.h"
#include "fixture.h"

namespace zorv::test {
namespace {

class ContentTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    write_clientcfg(no_seeds());
    mock_->add_https("cp");
    base_ = mock_->base("cp");
  }
  Json with_token(Json extra = Json::object()) const {
    extra["apiBase"] = base_;
    extra["accessToken"] = "tok";
    return extra;
  }
  std::string base_;
};

// One answer per row: the command, its arguments, what the mock says, what the page gets.
TEST_F(ContentTest, AnswersAndErrorsOfTheAccountCommands) {
  struct Case {
    std::string cmd;
    Json extra;
    std::string method, path;
    int status;
    std::string body, ctype;
    bool ok;
    std::string want;
  };
  const std::string eb = R"({"error":{"code":"x","message":"服务器消息"}})";
  const std::string html = "<html></html>";
  const Case cases[] = {
      {"cmd_fetch_user",
       {},
       "GET",
       "/api/v1/user/me",
       401,
       "",
       "text/plain",
       false,
       R"({"code":null,"device_limit":null,"message":"登录已过期","status":null})"},
      {"cmd_fetch_user",
       {},
       "GET",
       "/api/v1/user/me",
       200,
       html,
       "text/plain",
       false,
       R"({"code":null,"device_limit":null,"message":"me: parse","status":null})"},
      {"cmd_fetch_user",
       {},
       "GET",
       "/api/v1/user/me",
       200,
       R"({"b":1,"a":2})",
       "application/json",
       true,
       R"({"a":2,"b":1})"},
      {"cmd_list_devices", {}, "GET", "/api/v1/user/me/devices", 403, eb, "application/json", false, R"("服务器消息")"},
      {"cmd_fetch_announcements",
       {},
       "GET",
       "/api/v1/announcements/active",
       200,
       "null",
       "application/json",
       true,
       "null"},
      {"cmd_fetch_node_catalog",
       {},
       "GET",
       "/api/v1/nodes/catalog",
       204,
       "",
       "text/plain",
       false,
       R"("node catalog: parse")"},
      {"cmd_community", {}, "GET", "/api/v1/community", 404, "", "text/plain", false, R"("获取用户群信息失败")"},
      {"cmd_change_password",
       {{"currentPassword", " a "}, {"newPassword", "b"}},
       "POST",
       "/api/v1/auth/change-password",
       204,
       "",
       "text/plain",
       true,
       "null"},
      {"cmd_change_password",
       {{"currentPassword", "a"}, {"newPassword", "b"}},
       "POST",
       "/api/v1/auth/change-password",
       300,
       "",
       "text/plain",
       false,
       R"("改密码失败，请稍后重试")"},
      {"cmd_sso_code", {}, "POST", "/api/v1/auth/sso/code", 200, "", "text/plain", false, R"("sso code: parse")"},
      {"cmd_sso_code", {}, "POST", "/api/v1/auth/sso/code", 200, "[1,\"a\"]", "application/json", true, R"([1,"a"])"},
      {"cmd_setup_2fa", {}, "POST", "/api/v1/auth/2fa/setup", 200, "{}", "application/json", true, "{}"},
      {"cmd_enable_2fa",
       {{"code", "012345"}},
       "POST",
       "/api/v1/auth/2fa/enable",
       400,
       eb,
       "application/json",
       false,
       R"("服务器消息")"},
      {"cmd_disable_2fa",
       {{"code", "1"}},
       "POST",
       "/api/v1/auth/2fa/disable",
       500,
       eb,
       "application/json",
       false,
       dump(Json(api::connect_message()))},
      {"cmd_kick_device",
       {{"deviceId", "a/b?c#d"}},
       "DELETE",
       "/api/v1/user/me/devices/a%2Fb%3Fc%23d",
       200,
       "junk",
       "text/plain",
       true,
       "null"},
      {"cmd_kick_device",
       {{"deviceId", "d1"}},
       "DELETE",
       "/api/v1/user/me/devices/d1",
       404,
       "",
       "text/plain",
       false,
       R"("踢除设备失败")"},
  };
  for (const auto& c : cases) {
    mock_->clear_rules("cp");
    mock_->clear_requests();
    // Any path: the target the client sent is checked below, byte for byte.
    mock_->on("cp", reply(c.method, "*", c.status, c.body, c.ctype));
    auto a = invoke(c.cmd, with_token(c.extra));
    EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.status;
    EXPECT_EQ(a.json, c.want) << c.cmd << " " << c.status;
    auto seen = mock_->requests("cp");
    ASSERT_FALSE(seen.empty()) << c.cmd;
    EXPECT_EQ(seen[0].target, c.path) << c.cmd;
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok") << c.cmd;
  }
  // Bodies travel as given, keys in byte order.
  mock_->clear_rules("cp");
  mock_->clear_requests();
  mock_->on("cp", reply("POST", "*", 204));
  invoke("cmd_change_password", with_token({{"currentPassword", " a "}, {"newPassword", "b"}}));
  invoke("cmd_enable_2fa", with_token({{"code", "007"}}));
  invoke("cmd_sso_code", with_token());
  invoke("cmd_setup_2fa", with_token());
  auto seen = mock_->requests("cp");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, R"({"current_password":" a ","new_password":"b"})");
  EXPECT_EQ(seen[1].body, R"({"code":"007"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The two posts without a body name no body type either.
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(seen[i].body, "") << seen[i].path;
    EXPECT_FALSE(seen[i].header("content-type")) << seen[i].path;
  }
}

// A token is a header value: one with a line break would smuggle headers of
// its own into the request, so no base is asked with it.
TEST_F(ContentTest, TokenThatIsNotAHeaderValueIsNeverSent) {
  mock_->on("cp", reply("GET", "/api/v1/user/me", 200, "{}"));
  mock_->on("cp", reply("POST", "*", 200, "{}"));
  for (const char* token : {"tok\r\nx-injected: 1", "tok\nx-injected: 1", "tok\x7f"}) {
    mock_->clear_requests();
    auto a = invoke("cmd_fetch_user", Json{{"apiBase", base_}, {"accessToken", token}});
    EXPECT_EQ(a.json, dump(api::cmd_error_json(api::CmdError{api::connect_message(), {}, {}, {}})));
    a = invoke("cmd_enable_2fa", Json{{"apiBase", base_}, {"accessToken", token}, {"code", "1"}});
    EXPECT_EQ(a.value(), api::connect_message());
    for (auto& rq : mock_->requests("cp")) EXPECT_FALSE(rq.header("x-injected")) << rq.path;
    EXPECT_TRUE(mock_->requests("cp").empty());
  }
  // A tab is allowed inside a header value.
  auto a = invoke("cmd_fetch_user", Json{{"apiBase", base_}, {"accessToken", "a\tb"}});
  EXPECT_TRUE(a.ok) << a.json;
}

TEST_F(ContentTest, PlansResendAndResetSendNoToken) {
  mock_->on("cp", reply("GET", "/api/v1/plans", 200, R"([{"id":"m"}])"));
  mock_->on("cp", reply("POST", "/api/v1/auth/resend-verification", 200, "whatever"));
  mock_->on("cp", reply("POST", "/api/v1/auth/password-reset", 200, ""));
  EXPECT_EQ(invoke("cmd_fetch_plans", Json{{"apiBase", base_}}).json, R"([{"id":"m"}])");
  auto r = invoke("cmd_resend_verification", Json{{"apiBase", base_}, {"email", ""}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(invoke("cmd_request_password_reset", Json{{"apiBase", base_}, {"email", "e"}}).json, "null");
  for (auto& rq : mock_->requests("cp")) EXPECT_FALSE(rq.header("authorization")) << rq.path;
  EXPECT_EQ(mock_->requests("cp")[1].body, R"({"email":""})");
  // No base at all: a CmdError for the resend, a string for the reset.
  const std::string dead = "https://127.0.0.1:" + std::to_string(mockcp::closed_port());
  r = invoke("cmd_resend_verification", Json{{"apiBase", dead}, {"email", "e"}});
  EXPECT_EQ(
      r.value(),
      (Json{{"code", nullptr}, {"device_limit", nullptr}, {"message", api::connect_message()}, {"status", nullptr}}));
  EXPECT_EQ(invoke("cmd_request_password_reset", Json{{"apiBase", dead}, {"email", "e"}}).value(),
            api::connect_message());
  // A missing token is the bridge's argument error; nothing is sent.
  mock_->clear_requests();
  EXPECT_FALSE(invoke("cmd_setup_2fa", Json{{"apiBase", base_}}).ok);
  EXPECT_TRUE(mock_->requests("cp").empty());
}

TEST_F(ContentTest, RefreshClientConfigNeverFails) {
  struct Case {
    std::optional<std::string> token;
    int status;
    std::string body;
    std::string want;
    std::optional<std::string> auth;
  };
  const Case cases[] = {
      {"  tok  ", 200, R"({"b":1,"a":{"d":1,"c":2}})", R"({"a":{"c":2,"d":1},"b":1})", "Bearer tok"},
      {"   ", 200, "[1]", "null", std::nullopt},
      {std::nullopt, 200, "{}", "{}", std::nullopt},
      {"tok", 401, R"({"error":{"message":"x"}})", "null", "Bearer tok"},
      {"tok", 200, "not json", "null", "Bearer tok"},
  };
  for (const auto& c : cases) {
    mock_->clear_rules("cp");
    mock_->clear_requests();
    mock_->on("cp", reply("GET", "/api/v1/client/config", c.status, c.body));
    Json args{{"apiBase", base_}};
    if (c.token) args["accessToken"] = *c.token;
    auto a = invoke("cmd_refresh_client_config", args);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, c.want) << c.body;
    EXPECT_EQ(mock_->requests("cp")[0].header("authorization"), c.auth) << c.body;
    // Only the first, non-empty object replaced the cached configuration.
    EXPECT_EQ(invoke("cmd_client_config", Json::object()).json, R"({"a":{"c":2,"d":1},"b":1})");
  }
}

TEST_F(ContentTest, PingApiReportsInsideItsAnswer) {
  mock_->on("cp", reply("GET", "/api/v1/plans", 204));
  auto a = invoke("cmd_ping_api", Json{{"apiBase", base_}});
  auto v = a.value();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["status"], 200);
  EXPECT_FALSE(v.contains("reason"));
  mock_->clear_rules("cp");
  mock_->on("cp", reply("GET", "/api/v1/plans", 404));
  v = invoke("cmd_ping_api", Json{{"apiBase", base_}}).value();
  EXPECT_EQ(v["status"], 0);
  EXPECT_EQ(v["reason"], "HTTP 404");
  // The time ends with the answer's head; a slow body is never waited for.
  mock_->clear_rules("cp");
  auto slow_body = reply("GET", "/api/v1/plans", 200, R"([{"id":"m"}])");
  slow_body.reply.body_delay_ms = 1500;
  mock_->on("cp", slow_body);
  v = invoke("cmd_ping_api", Json{{"apiBase", base_}}).value();
  EXPECT_EQ(v["ok"], true);
  EXPECT_LT(v["latency_ms"].get<uint64_t>(), 1000u);
  const std::string dead = "https://127.0.0.1:" + std::to_string(mockcp::closed_port());
  a = invoke("cmd_ping_api", Json{{"apiBase", dead}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value()["reason"], api::connect_message());
}

TEST_F(ContentTest, FetchSubscriptionAnswersTheTextOrAString) {
  mockcp::install_account(*mock_, "cp");
  auto a = invoke("cmd_fetch_subscription", Json{{"apiBase", base_}, {"userUuid", "u-1"}, {"subUrl", nullptr}});
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(Json::parse(a.value().get<std::string>()).contains("outbounds"));
  EXPECT_EQ(mock_->requests("cp").back().target, "/sub/u-1?type=singbox");
  mock_->clear_rules("cp");
  mock_->on("cp", reply("GET", "/sub/u-1", 403, R"({"error":{"message":"已封禁"}})"));
  EXPECT_EQ(invoke("cmd_fetch_subscription", Json{{"apiBase", base_}, {"userUuid", "u-1"}}).json, R"("已封禁")");
}

TEST_F(ContentTest, SupportMessageTrimmingLimitAndRateLimit) {
  mockcp::AccountOptions opts;
  opts.support_messages_before_limit = 2;
  mockcp::install_account(*mock_, "cp", opts);
  auto login = invoke("cmd_login", Json{{"apiBase", base_}, {"email", "demo@zorv.test"}, {"password", "demo-pass"}});
  std::string token = login.value()["access_token"];
  auto send = [&](Json text, Json diagnose = Json("absent")) {
    Json args{{"apiBase", base_}, {"accessToken", token}, {"text", text}};
    if (diagnose != Json("absent")) args["diagnose"] = diagnose;
    return invoke("cmd_support_message", args);
  };
  mock_->clear_requests();
  EXPECT_EQ(send(" \t\n ").json, R"({"code":null,"device_limit":null,"message":"support: empty text","status":null})");
  EXPECT_TRUE(mock_->requests("cp").empty());
  std::string han;
  for (int i = 0; i < 2001; ++i) han += "字";
  auto a = send("  " + han + "  ", Json::array({1}));
  EXPECT_EQ(a.json, R"({"case_id":1,"escalated":false,"reply":"已收到，我们会尽快处理。"})");
  auto body = Json::parse(mock_->requests("cp")[0].body);
  EXPECT_EQ(body["text"].get<std::string>().size(), 2000u * 3);
  EXPECT_FALSE(body.contains("diagnose"));  // not an object: dropped
  a = send(" hi ", Json{{"platform", "windows"}, {"k", 1}});
  body = Json::parse(mock_->requests("cp")[1].body);
  EXPECT_EQ(
      dump(body),
      R"({"client_version":"0.5.34","diagnose":{"client_version":"0.5.34","k":1,"platform":"linux"},"platform":"linux","text":"hi"})");
  a = send("third");
  EXPECT_EQ(a.json, R"({"code":"rate_limited","device_limit":null,"message":"请求太频繁，请稍后再试","status":429})");
}

TEST_F(ContentTest, DiagnosisSizeBoundIsExact) {
  mock_->on("cp", reply("POST", "/api/v1/client/diagnose", 200, "plain text"));
  // {"client_version":"0.5.34","pad":"…","platform":"linux"} is 56 bytes plus the padding.
  const size_t fixed = dump(Json{{"client_version", "0.5.34"}, {"pad", ""}, {"platform", "linux"}}).size();
  auto report = [&](size_t total) { return Json{{"pad", std::string(total - fixed, 'x')}, {"platform", "mac"}}; };
  auto a = invoke("cmd_client_diagnose", with_token({{"report", report(16384)}}));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");  // a 2xx body that is not JSON
  EXPECT_EQ(mock_->requests("cp")[0].body.size(), 16384u);
  a = invoke("cmd_client_diagnose", with_token({{"report", report(16385)}}));
  EXPECT_EQ(a.json, R"({"code":null,"device_limit":null,"message":"diagnose: too large","status":null})");
  for (Json bad : {Json::array(), Json("s"), Json(nullptr)}) {
    a = invoke("cmd_client_diagnose", with_token({{"report", bad}}));
    EXPECT_EQ(Json::parse(a.json)["message"], "diagnose: not an object");
  }
  EXPECT_EQ(mock_->requests("cp").size(), 1u);
  a = invoke("cmd_client_diagnose", with_token({{"report", Json::object()}}));
  EXPECT_EQ(mock_->requests("cp")[1].body, R"({"client_version":"0.5.34","platform":"linux"})");
}

TEST_F(ContentTest, EventUploadJudgesTheStatusAlone) {
  mock_->on("cp", reply("POST", "/api/v1/client/events", 202, "anything"));
  EXPECT_TRUE(cp().post_client_events(base_, "tok", Json{{"events", Json::array()}}).ok());
  mock_->clear_rules("cp");
  mock_->on("cp", reply("POST", "/api/v1/client/events", 429, ""));
  auto r = cp().post_client_events(base_, "tok", Json{{"events", Json::array()}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), api::connect_message());
}

}  // namespace
}  // namespace zorv::test
