#include <gtest/gtest.h>

#include <httplib.h>

#include <stdexcept>

#include "mock.h"

namespace zorv::test {
namespace {

// Tests and the demo take the loopback deployment's fixed ports. A second
// listener on a port that is already had must fail at once: were both bound,
// the kernel would split the connections between them and each side would
// miss requests at random.
TEST(MockServer, AFixedPortIsHadByOneListenerOnly) {
  mockcp::Server first(ZORV_TEST_PKI), second(ZORV_TEST_PKI);
  const int port = first.add_http("probe");
  EXPECT_THROW(second.add_http("probe", port), std::runtime_error);
  EXPECT_THROW(second.add_https("cp", "server", port), std::runtime_error);
  first.stop();
  // once it is free again the port can be had
  EXPECT_EQ(second.add_http("probe", port), port);
}

// The client's egress test asks the 204 probe with HEAD. A rule written for
// GET answers it as a real server would (same status, no body); a rule for
// another method still does not.
TEST(MockServer, AGetRuleAnswersHeadAsWell) {
  mockcp::Server server(ZORV_TEST_PKI);
  const int port = server.add_http("probe");
  mockcp::Rule r204;
  r204.method = "GET";
  r204.path = "/generate_204";
  r204.reply.status = 204;
  server.on("probe", r204);
  mockcp::Rule post;
  post.method = "POST";
  post.path = "/only-post";
  post.reply = {200, {}, "posted", "text/plain"};
  server.on("probe", post);

  httplib::Client client("127.0.0.1", port);
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"HEAD", "/generate_204", 204}, Case{"GET", "/generate_204", 204},
                        Case{"HEAD", "/only-post", 404}, Case{"POST", "/only-post", 200}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Result res = std::string(c.method) == "HEAD"  ? client.Head(c.path)
                          : std::string(c.method) == "GET" ? client.Get(c.path)
                                                           : client.Post(c.path, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(res->body, "");
    }
  }
  auto seen = server.requests("probe");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[0].path, "/generate_204");
}

}  // namespace
}  // namespace zorv::test
