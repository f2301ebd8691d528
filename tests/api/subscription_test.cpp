#include "api/subscription.h"
#include "fixture.h"

namespace zorv::test {
namespace {

TEST(SubPath, LoginUrlTokenOrAccountId) {
  struct Case {
    std::string uuid;
    std::optional<std::string> url;
    std::string want;
  };
  const std::string U = "/sub/u-1?type=singbox";
  const Case cases[] = {
      {"u-1", std::nullopt, U},
      {"a/b?c#d", std::nullopt, "/sub/a%2Fb%3Fc%23d?type=singbox"},
      {"u-1", "https://any.host/sub/AbC_-9", "/sub/AbC_-9?type=singbox"},
      {"u-1", "https://h/sub/AbC_-9?type=clash&flag=1&type=x", "/sub/AbC_-9?type=singbox&flag=1"},
      {"u-1", "https://h/sub/AbC_-9?a=b%20c", "/sub/AbC_-9?type=singbox&a=b+c"},
      {"u-1", "https://h/sub/AbC_-9?k", "/sub/AbC_-9?type=singbox&k="},
      {"u-1", "https://h/sub/AbC_-9?Type=1#frag", "/sub/AbC_-9?type=singbox&Type=1"},
      {"u-1", "  HTTPS://h:8443/sub/tok  ", "/sub/tok?type=singbox"},
      {"u-1", "http://h/sub/" + std::string(128, 'a'), "/sub/" + std::string(128, 'a') + "?type=singbox"},
      {"u-1", "https://h/sub/" + std::string(129, 'a'), U},
      {"u-1", "/sub/abc", U},
      {"u-1", "", U},
      {"u-1", "ftp://h/sub/abc", U},
      {"u-1", "https://h/sub/", U},
      {"u-1", "https://h/sub/abc/", U},
      {"u-1", "https://h/SUB/abc", U},
      {"u-1", "https://h/sub/a%41", U},
      {"u-1", "https://h/sub/a.b", U},
      {"u-1", "https://h/sub/caf\xc3\xa9", U},
      {"u-1", "https://h:99999/sub/abc", U},
  };
  for (const auto& c : cases) EXPECT_EQ(api::sub_path(c.uuid, c.url), c.want) << c.url.value_or("(none)");
}

TEST(Userinfo, PiecesAndInvalidValues) {
  struct Case {
    std::string header;
    std::optional<int64_t> expire;
    uint64_t total, used;
  };
  const Case cases[] = {
      {"upload=100; download=200; total=1000; expire=1893456000", 1893456000, 1000, 300},
      {"", std::nullopt, 0, 0},
      {"expire=0", std::nullopt, 0, 0},
      {"expire=-1", std::nullopt, 0, 0},
      {"total=abc", std::nullopt, 0, 0},
      {"upload=5;upload=7", std::nullopt, 0, 12},
      {"TOTAL=5", std::nullopt, 0, 0},
      {" total = +5 ", std::nullopt, 5, 0},
      {"expire=1; expire=x", std::nullopt, 0, 0},
      {"total=18446744073709551616", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto u = api::parse_userinfo(c.header);
    EXPECT_EQ(u.expire, c.expire) << c.header;
    EXPECT_EQ(u.total, c.total) << c.header;
    EXPECT_EQ(u.used, c.used) << c.header;
  }
}

class SubscriptionTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    write_clientcfg(no_seeds());
    mock_->add_https("p");
    options_.recorder = &recorder_;
    rebuild_client();
  }
  struct Rec {
    std::string text;
    std::optional<std::string> path_map, line_roles;
  };
  struct Recorder final : api::SubscriptionRecorder {
    explicit Recorder(std::vector<Rec>& out) : out(out) {}
    void record(const std::string& text, const std::optional<std::string>& pm,
                const std::optional<std::string>& lr) override {
      out.push_back({text, pm, lr});
    }
    std::vector<Rec>& out;
  };
  std::vector<Rec> recorded_;
  Recorder recorder_{recorded_};
};

TEST_F(SubscriptionTest, FullDownloadReadsTheAnswerHeaders) {
  core_.set_tags({"a", "b"});
  auto r = reply("GET", "/sub/tok", 200, "  {\"outbounds\":[]}");
  r.reply.headers = {{"subscription-userinfo", "upload=1; download=2; total=10; expire=1893456000"},
                     {"x-zorvvpn-notice", "hello"},
                     {"x-zorv-path-map", ""},
                     {"x-zorv-line-roles", "1;a=primary"}};
  mock_->on("p", r);
  auto res = cp().fetch_subscription_full(mock_->base("p"), "u-1", "https://x/sub/tok?x=1");
  ASSERT_TRUE(std::holds_alternative<api::SubFetch>(res));
  auto& f = std::get<api::SubFetch>(res);
  EXPECT_EQ(f.body, "  {\"outbounds\":[]}");
  EXPECT_EQ(f.notice, "hello");
  EXPECT_EQ(f.expire, 1893456000);
  EXPECT_EQ(f.total, 10u);
  EXPECT_EQ(f.used, 3u);
  EXPECT_EQ(f.attempts, 1u);
  EXPECT_EQ(f.endpoint_kind, 0);
  auto seen = mock_->requests("p");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/sub/tok?type=singbox&x=1");
  EXPECT_EQ(seen[0].header("x-zorv-bundled-rulesets"), "a,b");
  EXPECT_FALSE(seen[0].header("authorization"));
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].text, f.body);
  EXPECT_EQ(recorded_[0].path_map, "");  // present but empty
  EXPECT_EQ(recorded_[0].line_roles, "1;a=primary");
}

TEST_F(SubscriptionTest, NoRulesetsNoHeaderAndBadNoticeIsDropped) {
  auto r = reply("GET", "/sub/u-1", 200, "{}");
  r.reply.headers = {{"x-zorvvpn-notice", ""}};
  mock_->on("p", r);
  auto res = cp().fetch_subscription_full(mock_->base("p"), "u-1", std::nullopt);
  auto& f = std::get<api::SubFetch>(res);
  EXPECT_FALSE(f.notice);
  EXPECT_FALSE(mock_->requests("p")[0].header("x-zorv-bundled-rulesets"));
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_FALSE(recorded_[0].path_map);
  EXPECT_FALSE(recorded_[0].line_roles);
}

TEST_F(SubscriptionTest, RejectionsAndFallbackToTheAccountPath) {
  const std::string eb = R"({"error":{"code":"gone","message":"链接已重置"}})";
  struct Case {
    int status;
    std::string body;
    std::string ctype;
    std::string want;  // debug text of the failure, or "ok" for a download from the UUID path
    size_t uuid_requests;
  };
  const Case cases[] = {
      {404, eb, "application/json", "ok", 1},
      {404, "<html>nope</html>", "text/html", "Unreachable { attempts: 1, class: Other }", 0},
      {403, eb, "application/json", "Rejected { http: 403, message: \"链接已重置\" }", 0},
      {402, eb, "application/json", "Unreachable { attempts: 1, class: Other }", 0},
      {304, "", "text/plain", "Unreachable { attempts: 1, class: Other }", 0},
  };
  for (const auto& c : cases) {
    mock_->clear_rules("p");
    mock_->clear_requests();
    mock_->on("p", reply("GET", "/sub/tok", c.status, c.body, c.ctype));
    mock_->on("p", reply("GET", "/sub/u-1", 200, "{\"ok\":1}"));
    auto res = cp().fetch_subscription_full(mock_->base("p"), "u-1", "https://x/sub/tok");
    if (c.want == "ok") {
      ASSERT_TRUE(std::holds_alternative<api::SubFetch>(res)) << c.status;
      EXPECT_EQ(std::get<api::SubFetch>(res).attempts, 1u);  // counts only the second download
    } else {
      ASSERT_TRUE(std::holds_alternative<api::SubFetchError>(res)) << c.status;
      EXPECT_EQ(api::debug_text(std::get<api::SubFetchError>(res)), c.want);
    }
    size_t uuid_hits = 0;
    for (auto& rq : mock_->requests("p")) uuid_hits += rq.path == "/sub/u-1";
    EXPECT_EQ(uuid_hits, c.uuid_requests) << c.status;
  }
  // Already on the account path: the rejection is the answer.
  mock_->clear_rules("p");
  mock_->on("p", reply("GET", "/sub/u-1", 404, eb));
  auto res = cp().fetch_subscription_full(mock_->base("p"), "u-1", std::nullopt);
  EXPECT_EQ(api::debug_text(std::get<api::SubFetchError>(res)), "Rejected { http: 404, message: \"链接已重置\" }");
}

TEST_F(SubscriptionTest, NonObjectAnswerExcludesThatBase) {
  mock_->add_https("s1");
  mock_->on("s1", reply("GET", "/sub/u-1", 200, "[]"));
  mock_->on("p", reply("GET", "/sub/u-1", 200, "{\"from\":\"p\"}"));
  write_bootstrap({mock_->base("s1")});
  auto res = cp().fetch_subscription_full(mock_->base("p"), "u-1", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<api::SubFetch>(res));
  auto& f = std::get<api::SubFetch>(res);
  EXPECT_EQ(f.body, "{\"from\":\"p\"}");
  EXPECT_EQ(f.attempts, 2u);  // one per pass
  EXPECT_EQ(f.endpoint_kind, 0);
  EXPECT_EQ(mock_->requests("s1").size(), 1u);
  EXPECT_EQ(bases().last_ok_base(), mock_->base("p"));
}

TEST_F(SubscriptionTest, EveryBaseUnusableEndsUnreachable) {
  for (const char* body : {"[]", "null", "{\"a\":1} tail"}) {
    restart();
    write_clientcfg(no_seeds());
    mock_->clear_rules("p");
    mock_->on("p", reply("GET", "/sub/u-1", 200, body));
    auto res = cp().fetch_subscription_full(mock_->base("p"), "u-1", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<api::SubFetchError>(res)) << body;
    EXPECT_EQ(api::debug_text(std::get<api::SubFetchError>(res)), "Unreachable { attempts: 1, class: Other }") << body;
    EXPECT_FALSE(bases().last_ok_base()) << body;  // the unusable base is not left sticky
  }
  EXPECT_TRUE(recorded_.empty());
}

TEST_F(SubscriptionTest, ConditionalDownload) {
  auto fresh = reply("GET", "/sub/u-1", 200, " {not json but starts right");
  fresh.reply.headers = {{"ETag", "\"v2\""}, {"x-zorv-line-roles", "1;a=b"}};
  fresh.times = 1;
  mock_->on("p", fresh);
  auto res = cp().fetch_subscription_conditional(mock_->base("p"), "u-1", std::nullopt, "\"v1\"");
  ASSERT_TRUE(std::holds_alternative<api::ConditionalFetch>(res));
  auto& f = std::get<api::Fresh>(std::get<api::ConditionalFetch>(res));
  EXPECT_EQ(f.body, " {not json but starts right");
  EXPECT_EQ(f.etag, "\"v2\"");
  EXPECT_EQ(mock_->requests("p")[0].header("if-none-match"), "\"v1\"");
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].line_roles, "1;a=b");

  auto nm = reply("GET", "/sub/u-1", 304, "", "text/plain");
  nm.times = 1;
  mock_->on("p", nm);
  res = cp().fetch_subscription_conditional(mock_->base("p"), "u-1", std::nullopt, "x");
  EXPECT_TRUE(std::holds_alternative<api::NotModified>(std::get<api::ConditionalFetch>(res)));

  auto arr = reply("GET", "/sub/u-1", 200, "[]");
  arr.times = 1;
  mock_->on("p", arr);
  res = cp().fetch_subscription_conditional(mock_->base("p"), "u-1", std::nullopt, "bad\ntag");
  auto& fail = std::get<api::ConditionalFailure>(res);
  EXPECT_EQ(fail.status, 200);
  EXPECT_EQ(api::debug_text(fail.error), "Unreachable { attempts: 1, class: Other }");
  EXPECT_FALSE(mock_->requests("p")[2].header("if-none-match"));
}

// An empty tag travels as an empty header; the byte-level capture shows it.
TEST_F(SubscriptionTest, EmptyTagIsSentAsAnEmptyHeader) {
  mock_->add_raw_capture("raw");
  auto res = cp().conditional_at(mock_->base("raw"), "/sub/u-1?type=singbox", "");
  EXPECT_TRUE(std::holds_alternative<api::NotModified>(std::get<api::ConditionalFetch>(res)));
  auto seen = mock_->requests("raw");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("if-none-match"), "");
  EXPECT_EQ(seen[0].header("x-zorv-client"), "linux/0.5.34");
}

TEST_F(SubscriptionTest, ConditionalFallsBackOnAny404) {
  mock_->on("p", reply("GET", "/sub/tok", 404, "", "text/plain"));
  mock_->on("p", reply("GET", "/sub/u-1", 304, "", "text/plain"));
  auto res = cp().fetch_subscription_conditional(mock_->base("p"), "u-1", "https://h/sub/tok", "e");
  EXPECT_TRUE(std::holds_alternative<api::NotModified>(std::get<api::ConditionalFetch>(res)));
  auto seen = mock_->requests("p");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("if-none-match"), "e");
  // No base at all: status 0.
  const std::string dead = "https://127.0.0.1:" + std::to_string(mockcp::closed_port());
  res = cp().conditional_at(dead, "/sub/u-1?type=singbox", std::nullopt);
  EXPECT_EQ(std::get<api::ConditionalFailure>(res).status, 0);
}

TEST_F(SubscriptionTest, BackupAppendsTheFlagAndFallsBack) {
  const std::string eb = R"({"error":{"message":"gone"}})";
  mock_->on("p", reply("GET", "/sub/tok", 404, eb));
  mock_->on("p", reply("GET", "/sub/u-1", 200, "{}"));
  auto res = cp().fetch_subscription_backup(mock_->base("p"), "u-1", "https://h/sub/tok");
  ASSERT_TRUE(std::holds_alternative<api::SubFetch>(res));
  auto seen = mock_->requests("p");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/sub/tok?type=singbox&backup=1");
  EXPECT_EQ(seen[1].target, "/sub/u-1?type=singbox&backup=1");
}

}  // namespace
}  // namespace zorv::test
