// Log redaction: golden table.
#include <gtest/gtest.h>

#include "lkgc/redact.h"

namespace lkgc {
namespace {

TEST(Redact, GoldenTable) {
  const std::string u = "123e4567-e89b-12d3-a456-426614174000";
  const std::string b39(39, 'A'), b40(40, 'A');
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text, nothing to hide.", "plain text, nothing to hide."},
      {"线路 香港 01 · 游戏 通知", "线路 香港 01 · 游戏 通知"},
      // identifiers
      {"id " + u + " end", "id [uuid] end"},
      {"x123E4567-E89B-12D3-A456-426614174000y", "x[uuid]y"},
      {"tail 123e4567-e89b-12d3-a456-42661417400", "tail 123e4567-e89b-12d3-a456-42661417400"},
      // web tokens
      {"t=eyJaaaaaa.bbbbbb.cccc!", "t=[jwt]!"},
      {"eyJaaaaa.bbbbbb.cccc", "eyJaaaaa.bbbbbb.cccc"},
      {"eyJaaaaaaaaaaaa.bbbbbbbbbbb", "eyJaaaaaaaaaaaa.bbbbbbbbbbb"},
      {"eyJaaaa.bbbbbbb.ccccc.dddd", "eyJaaaa.bbbbbbb.ccccc.dddd"},
      {"eyJaaaaaa.bbbbbb.cc中cc", "eyJaaaaaa.bbbbbb.cc中cc"},
      // subscription tokens
      {"GET /sub/abc123?type=singbox", "GET /sub/[token]?type=singbox"},
      {"https://h/sub/abc/extra", "https://h/sub/[token]/extra"},
      {"url /sub/TOKEN", "url /sub/[token]"},
      {"/sub//x /sub/ y /sub/?q", "/sub//x /sub/ y /sub/?q"},
      // sensitive values
      {R"({"password": "hunter2", "user":"a"})", R"({"password": "[redacted]", "user":"a"})"},
      {"Authorization: Bearer abcdef", "Authorization: [redacted] abcdef"},
      {"uuid=" + u, "uuid=[redacted]"},
      {"client_secret=xyz&a=1", "client_secret=[redacted]&a=1"},
      {"my_token: abc", "my_token: [redacted]"},
      {"ACCESS_TOKEN=Zz;next", "ACCESS_TOKEN=[redacted];next"},
      {"tokens=abc", "tokens=abc"},
      {"token: ,x token=\ny token=}", "token: ,x token=\ny token=}"},
      {"password=&x secret=;y", "password=&x secret=;y"},
      {"token=", "token="},
      {"short_id='ab12' private_key:k1,public_key=k2}",
       "short_id='[redacted]' private_key:[redacted],public_key=[redacted]}"},
      // long opaque strings
      {"k " + b39 + " k", "k " + b39 + " k"},
      {"k " + b40 + " k", "k [b64] k"},
      {std::string(20, 'a') + "." + std::string(20, 'b'), std::string(20, 'a') + "." + std::string(20, 'b')},
      {std::string(20, 'a') + "中" + std::string(20, 'b'), std::string(20, 'a') + "中" + std::string(20, 'b')},
      // a whole outcome line
      {"failed stage=NoLkgc reason=user " + u + " /sub/s3cr3t: http 401: token expired",
       "failed stage=NoLkgc reason=user [uuid] /sub/[token] http 401: token [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace lkgc
