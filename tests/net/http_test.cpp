// The transport's per-client settings: the two connect-failure rules its
// callers rely on, redirects, content coding, and the head of an empty POST.
#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zorv::net::http;

namespace {

// Answers each connection with the next canned bytes (the last repeats) and
// keeps every request head it read. `speak_first`: answer at once, before
// reading anything (for peers that are not HTTP servers).
class Canned {
 public:
  explicit Canned(std::vector<std::string> answers, bool speak_first = false)
      : answers_(std::move(answers)), speak_first_(speak_first) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (size_t served = 0;; ++served) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string req;
        char buf[4096];
        while (!speak_first_ && req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lk(mu_);
          requests_.push_back(req);
        }
        const std::string& answer = answers_[std::min(served, answers_.size() - 1)];
        (void)!::write(c, answer.data(), answer.size());
        if (speak_first_) {
          // Let the peer read the answer before the connection goes.
          ::shutdown(c, SHUT_WR);
          while (::read(c, buf, sizeof buf) > 0) {
          }
        }
        ::close(c);
      }
    });
  }
  ~Canned() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string origin() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::vector<std::string> answers_;
  bool speak_first_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string answer(int status, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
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
  Canned refusing_proxy({std::string("\x05\xFF", 2)}, true);
  Canned not_tls({"garbage that is no TLS record\r\n\r\n"}, true);
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> proxy;
    bool handshake_connect, socket_connect;
    ErrorKind kind;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", std::string(), true, true,
       ErrorKind::Refused},
      {"proxy refuses", "http://site.invalid/", "socks5h://" + refusing_proxy.origin(), true, false,
       ErrorKind::Other},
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
    Canned target({answer(204)});
    Canned hop({answer(302, "Location: http://" + target.origin() + "/there\r\n")});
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
  Canned server({answer(200)});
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
