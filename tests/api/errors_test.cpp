#include <curl/curl.h>

#include "api/engine.h"
#include "api/errors.h"
#include "fixture.h"

namespace zorv::test {
namespace {

using api::FailureClass;
using ErrorsTest = ApiTest;

TEST(Classify, CodesFirstThenWordsInOrder) {
  struct Case {
    int code;
    const char* text;
    bool timeout, connect;
    FailureClass want;
  };
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, "SSL certificate problem", true, true, FailureClass::Timeout},
      {CURLE_RECV_ERROR, "TLS alert and a dns hint", false, false, FailureClass::Tls},
      {CURLE_RECV_ERROR, "could not resolve something", false, false, FailureClass::Dns},
      {CURLE_RECV_ERROR, "DNS cache miss", false, false, FailureClass::Dns},
      {CURLE_SEND_ERROR, "connection reset", false, true, FailureClass::ConnectRefused},
      {CURLE_RECV_ERROR, "connection reset", false, false, FailureClass::Other},
      {CURLE_COULDNT_CONNECT, "Failed to connect", false, true, FailureClass::ConnectRefused},
      {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host", false, true, FailureClass::Dns},
      {CURLE_PEER_FAILED_VERIFICATION, "unable to get local issuer", false, true, FailureClass::Tls},
  };
  for (const auto& c : cases) {
    api::http::TransportError e{c.code, c.text, c.timeout, c.connect};
    EXPECT_EQ(api::classify(e), c.want) << c.text;
  }
}

// Real failures, each against a loopback peer that fails in one way.
TEST_F(ErrorsTest, TransportFailuresAreClassified) {
  mock_->add_blackhole("silent");
  mock_->add_https("rogue", "rogue");
  struct Case {
    std::string base;
    FailureClass want;
  };
  const Case cases[] = {
      {mock_->base("silent"), FailureClass::Timeout},
      {"https://127.0.0.1:" + std::to_string(mockcp::closed_port()), FailureClass::ConnectRefused},
      {"https://no-such-host.invalid", FailureClass::Dns},
      {mock_->base("rogue"), FailureClass::Tls},
  };
  api::RequestPlan req;
  req.path = "/api/v1/client/config";
  for (const auto& c : cases) {
    auto began = std::chrono::steady_clock::now();
    auto r = cp().one_attempt(c.base, req, std::chrono::milliseconds(1500));
    ASSERT_TRUE(std::holds_alternative<FailureClass>(r)) << c.base;
    EXPECT_EQ(std::get<FailureClass>(r), c.want) << c.base;
    EXPECT_LT(secs_since(began), 3.0) << c.base;
  }
}

TEST(HttpError, AnswersMapToTheRightError) {
  const std::string connect = api::connect_message();
  struct Case {
    uint16_t status;
    std::string body;
    std::string message;
    bool server;
    std::string code;
  };
  const std::string eb = R"({"error":{"code":"bad","message":"服务器说不行"}})";
  const Case cases[] = {
      {403, "\n<html>denied</html>", connect, false, ""},
      {502, eb, connect, false, ""},
      {500, "", connect, false, ""},
      {429, "", connect, false, ""},
      {429, eb, "服务器说不行", true, "bad"},
      {401, R"({"error":{"message":"token expired"}})", "token expired", true, ""},
      {404, "  not here \n", "not here", false, ""},
      {404, "", "登录失败，请稍后重试", false, ""},
      {400, R"( {"detail":"x"} )", R"({"detail":"x"})", false, ""},
      {400, R"({"error":{"message":"   "}})", R"({"error":{"message":"   "}})", false, ""},
  };
  for (const auto& c : cases) {
    auto e = api::classify_http_error(c.status, c.body, "登录失败，请稍后重试");
    EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body;
    EXPECT_EQ(e.server().has_value(), c.server) << c.status << " " << c.body;
    if (e.server()) {
      EXPECT_EQ(e.server()->status, c.status);
      EXPECT_EQ(e.server()->code, c.code);
    }
  }
  EXPECT_EQ(connect,
            "无法连接登录服务器, 请检查网络. 若家里网络无法访问 127.0.0.1, 试切换 4G / 手机热点 / 关掉杀软或代理");
}

TEST(HttpError, DeviceLimitOnlyForPositiveIntegers) {
  struct Case {
    const char* value;
    std::optional<int64_t> want;
  };
  for (const Case& c : {Case{"3", 3}, Case{"0", std::nullopt}, Case{"-1", std::nullopt}, Case{"2.5", std::nullopt},
                        Case{"\"4\"", std::nullopt}, Case{"9223372036854775807", INT64_MAX},
                        Case{"9223372036854775808", std::nullopt}}) {
    auto se = api::parse_server_error(403, std::string(R"({"error":{"message":"m","device_limit":)") + c.value + "}}");
    ASSERT_TRUE(se) << c.value;
    EXPECT_EQ(se->device_limit, c.want) << c.value;
  }
}

TEST(CmdErrorShape, FromServerErrorAndFromPlainErrors) {
  auto from_body = api::cmd_error_from(
      api::ApiError(*api::parse_server_error(401, R"({"error":{"message":"expired","device_limit":2}})")));
  EXPECT_EQ(dump(api::cmd_error_json(from_body)), R"({"code":null,"device_limit":2,"message":"expired","status":401})");
  // A ServerError beneath added context still decides the fields.
  auto wrapped = api::ApiError(*api::parse_server_error(403, R"({"error":{"code":"device_limit","message":"m"}})"))
                     .context("login");
  EXPECT_EQ(dump(api::cmd_error_json(api::cmd_error_from(wrapped))),
            R"({"code":"device_limit","device_limit":null,"message":"m","status":403})");
  auto plain = api::ApiError("bad json").context("login: parse");
  EXPECT_EQ(dump(api::cmd_error_json(api::cmd_error_from(plain))),
            R"({"code":null,"device_limit":null,"message":"login: parse","status":null})");
  auto rl = api::rate_limited_error("");
  EXPECT_EQ(rl.status, 429);
  EXPECT_EQ(rl.code, "rate_limited");
  EXPECT_EQ(rl.message, "请求太频繁，请稍后再试");
}

}  // namespace
}  // namespace zorv::test
