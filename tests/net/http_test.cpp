// The transport's per-client settings: the two connect-failure rules its
// callers rely on, redirects, content coding, and the head of an empty POST.
#include "net/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canned_server.h"

using namespace zorv::net::http;

namespace {

using zorv::testsupport::CannedServer;
using zorv::testsupport::closed_port;

std::string answer(int status, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

Outcome fetch(ConnectRule rule, const std::string& url, std::optional<std::string> proxy = std::string()) {
  ClientSettings c;
  c.connect_rule = rule;
  c.proxy = std::move(proxy);
  c.total_timeout_ms = 5000;
  Request r;
  r.url = url;
  return perform(c, r);
}

}  // namespace

// A refused connection is a connect failure under both rules; a proxy that
// refuses the tunnel and a TLS handshake with something that does not speak
// TLS are connect failures only where the whole handshake counts.
TEST(Http, ConnectRules) {
  // A SOCKS5 proxy that accepts none of the client's methods.
  CannedServer refusing_proxy(std::string("\x05\xFF", 2), CannedServer::Mode::SpeakFirst);
  CannedServer not_tls("garbage that is no TLS record\r\n\r\n", CannedServer::Mode::SpeakFirst);
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> proxy;
    bool handshake_connect, socket_connect;
    ErrorKind kind;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", std::string(), true, true,
       ErrorKind::Refused},
      {"proxy refuses", "http://site.invalid/", "socks5h://" + refusing_proxy.origin(), true, false, ErrorKind::Other},
      {"not TLS", "https://" + not_tls.origin() + "/", std::string(), true, false, ErrorKind::Tls},
  };
  for (const auto& c : cases) {
    auto h = fetch(ConnectRule::Handshake, c.url, c.proxy);
    auto s = fetch(ConnectRule::Socket, c.url, c.proxy);
    ASSERT_FALSE(h.ok()) << c.name;
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(h.error.connect, c.handshake_connect) << c.name << ": " << h.error.text;
    EXPECT_EQ(s.error.connect, c.socket_connect) << c.name << ": " << s.error.text << " (" << s.error.code << ")";
    EXPECT_EQ(error_kind(h.error.code), c.kind) << c.name << ": " << h.error.text;
    EXPECT_FALSE(h.error.timeout) << c.name;
  }
}

// Redirects are followed only when the client asks; a followed redirect's
// head is not the answer, also when only the head is wanted.
TEST(Http, RedirectsFollowedOnlyWhenAsked) {
  for (bool head_only : {false, true}) {
    CannedServer target(answer(204));
    CannedServer hop(answer(302, "Location: http://" + target.origin() + "/there\r\n"));
    ClientSettings c;
    c.proxy = "";
    Request r;
    r.url = "http://" + hop.origin() + "/here";
    r.head_only = head_only;
    auto stay = perform(c, r);
    ASSERT_TRUE(stay.ok()) << stay.error.text;
    EXPECT_EQ(stay.response->status, 302);
    EXPECT_TRUE(target.requests().empty());
    c.follow_redirects = true;
    auto follow = perform(c, r);
    ASSERT_TRUE(follow.ok()) << follow.error.text;
    EXPECT_EQ(follow.response->status, 204) << head_only;
    EXPECT_EQ(target.requests().size(), 1u);
  }
}

// Content coding is offered only when the client decodes; an empty POST
// carries neither a body type nor the 100-continue wait.
TEST(Http, RequestHeadsFollowTheSettings) {
  CannedServer server(answer(200));
  ClientSettings c;
  c.proxy = "";
  Request r;
  r.method = "POST";
  r.url = "http://" + server.origin() + "/x";
  for (bool decode : {true, false}) {
    c.decode_content = decode;
    auto out = perform(c, r);
    ASSERT_TRUE(out.ok()) << out.error.text;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  auto has = [](const std::string& head, const char* name) {
    std::string lower;
    for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find(std::string("\r\n") + name + ":") != std::string::npos;
  };
  EXPECT_TRUE(has(seen[0], "accept-encoding"));
  EXPECT_FALSE(has(seen[1], "accept-encoding"));
  for (const auto& head : seen) {
    EXPECT_FALSE(has(head, "content-type")) << head;
    EXPECT_FALSE(has(head, "expect")) << head;
    EXPECT_TRUE(has(head, "content-length")) << head;
  }
}
