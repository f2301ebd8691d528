// Answer bodies of the control plane are bounded in size and in time: a hostile
// or broken server that sends a huge or endless answer costs a bounded amount of
// memory and time, and the operation fails with its own parse-failure text.
#include <chrono>
#include <string>

#include "dispatch.h"
#include "fixture.h"

namespace zorv::test {
namespace {

using Clock = std::chrono::steady_clock;

class LimitsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    mock_->add_https("cp");
    base_ = mock_->base("cp");
    write_clientcfg(no_seeds());
  }
  // A valid answer whose one extra member is `pad` filler bytes long.
  static mockcp::Rule padded(std::string method, std::string path, std::string head, size_t pad, int interval_ms = 0) {
    auto r = reply(std::move(method), std::move(path), 200, std::move(head) + R"("pad":")");
    r.reply.pad_bytes = pad;
    r.reply.tail = R"("})";
    r.reply.pad_interval_ms = interval_ms;
    return r;
  }
  std::string base_;
};

constexpr const char* kLogin = R"({"access_token":"a","refresh_token":"r","expires_in":1,"user_id":7,"email":"e",)";
constexpr const char* kLoginParse = R"({"code":null,"device_limit":null,"message":"login: parse","status":null})";

TEST_F(LimitsTest, OversizedAnswersFailWithTheOperationsParseText) {
  struct Case {
    const char* name;
    const char* command;
    mockcp::Rule rule;
    Json args;
    bool ok;
    std::string error;  // the whole answer when !ok
  };
  const Json login{{"apiBase", base_}, {"email", "e"}, {"password", "p"}};
  const Json sub{{"apiBase", base_}, {"userUuid", "u-1"}, {"subUrl", nullptr}};
  const Json read{{"apiBase", base_}, {"accessToken", "t"}};
  const std::string unreachable = dump(Json(api::connect_message()));
  Case cases[] = {
      {"login within the bound", "cmd_login", padded("POST", "/api/v1/auth/login", kLogin, 100 << 10), login, true, ""},
      {"login of 64 MiB", "cmd_login", padded("POST", "/api/v1/auth/login", kLogin, 64u << 20), login, false,
       kLoginParse},
      {"catalogue of 8 MiB", "cmd_fetch_node_catalog", padded("GET", "/api/v1/nodes/catalog", "{", 8u << 20), read,
       false, R"("node catalog: parse")"},
      {"subscription of 3 MiB", "cmd_fetch_subscription", padded("GET", "/sub/u-1", R"({"outbounds":[],)", 3u << 20),
       sub, true, ""},
      {"subscription of 64 MiB", "cmd_fetch_subscription", padded("GET", "/sub/u-1", R"({"outbounds":[],)", 64u << 20),
       sub, false, unreachable},
  };
  for (auto& c : cases) {
    mock_->clear_rules("cp");
    mock_->on("cp", c.rule);
    auto a = invoke(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << ": " << a.json.substr(0, 200);
    if (!c.ok) EXPECT_EQ(a.json, c.error) << c.name;
  }
}

// A gigabyte is not read to its end: the transfer stops at the bound.
TEST_F(LimitsTest, AGigabyteAnswerIsCutOffEarly) {
  mock_->on("cp", padded("POST", "/api/v1/auth/login", kLogin, size_t(1) << 30));
  const auto began = Clock::now();
  auto a = invoke("cmd_login", Json{{"apiBase", base_}, {"email", "e"}, {"password", "p"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, kLoginParse);
  // Reading the whole gigabyte from this server takes well over a minute;
  // the bound is loose so a loaded machine cutting it off early still passes.
  EXPECT_LT(secs_since(began), 30.0);
}

// A body that trickles forever (16 KiB every 200 ms, well under the size
// bound for a long time) ends at the client's total time-out.
TEST_F(LimitsTest, ABodyThatNeverEndsIsBoundedInTime) {
  mock_->on("cp", padded("POST", "/api/v1/auth/login", kLogin, size_t(1) << 30, 200));
  const auto began = Clock::now();
  auto a = invoke("cmd_login", Json{{"apiBase", base_}, {"email", "e"}, {"password", "p"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, kLoginParse);
  EXPECT_LT(secs_since(began), static_cast<double>(api::kPanelTotalTimeoutMs) / 1000 + 3);
}

}  // namespace
}  // namespace zorv::test
