#include "probe.hpp"

#include <charconv>
#include <cstring>

#include "log.hpp"
#include "tls.hpp"

namespace zc {

awaitable<void> run_all(std::vector<std::function<awaitable<void>()>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  struct Latch {
    size_t left;
    asio::steady_timer timer;
  };
  auto latch = std::make_shared<Latch>(Latch{tasks.size(), asio::steady_timer(ex)});
  if (tasks.empty()) co_return;
  latch->timer.expires_at(asio::steady_timer::time_point::max());
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t)(), [latch](std::exception_ptr) {
      if (--latch->left == 0) latch->timer.cancel();
    });
  }
  while (latch->left > 0) co_await latch->timer.async_wait(as_tuple_aw);
}

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a path or query may carry as it is (RFC 3986 pchar, '/' and '?'); every other
// byte is sent percent-encoded.
bool plain_in_target(unsigned char c) {
  return c < 0x80 && (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr);
}

std::nullopt_t refuse(std::string* why, const char* reason) {
  if (why) *why = reason;
  return std::nullopt;
}

}  // namespace

std::string TestUrl::authority() const {
  std::string a = host_is_v6 ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) a += cat(':', port);
  return a;
}

std::string TestUrl::str() const { return cat(tls ? "https://" : "http://", authority(), target); }

std::optional<TestUrl> parse_test_url(std::string_view s, std::string* why) {
  for (char c : s)
    if (is_control(static_cast<unsigned char>(c))) return refuse(why, "control character in the URL");
  TestUrl u;
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return refuse(why, "not an absolute http or https URL");
  std::string scheme = lower(s.substr(0, sep));
  if (scheme == "https") u.tls = true;
  else if (scheme != "http") return refuse(why, "only http and https URLs are accepted");
  std::string_view rest = s.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auth.empty()) return refuse(why, "no host in the URL");
  if (auth.find('@') != std::string_view::npos) return refuse(why, "user information in the URL is not accepted");

  std::string_view host;
  std::optional<std::string_view> port;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return refuse(why, "bad IPv6 address in the URL");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && after.front() != ':') return refuse(why, "bad host in the URL");
    if (!after.empty()) port = after.substr(1);
    asio::error_code ec;
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return refuse(why, "bad IPv6 address in the URL");
    u.host = a.to_string();
    u.host_is_v6 = true;
  } else {
    size_t colon = auth.rfind(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
    if (host.empty() || host.size() > kMaxDomainLength) return refuse(why, "bad host in the URL");
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
        return refuse(why, "bad host in the URL");
    u.host = lower(host);
  }
  u.port = u.tls ? 443 : 80;
  if (port) {
    unsigned p = 0;
    auto r = std::from_chars(port->data(), port->data() + port->size(), p);
    if (port->empty() || r.ec != std::errc() || r.ptr != port->data() + port->size() || p == 0 || p > 65535)
      return refuse(why, "bad port in the URL");
    u.port = static_cast<uint16_t>(p);
  }

  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() != '/') u.target = "/";
  static const char* const hexd = "0123456789ABCDEF";
  for (size_t i = 0; i < tail.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(tail[i]);
    if (c == '%') {
      int hi = i + 1 < tail.size() ? hex_value(tail[i + 1]) : -1;
      int lo = hi >= 0 && i + 2 < tail.size() ? hex_value(tail[i + 2]) : -1;
      if (lo < 0) return refuse(why, "bad percent-encoding in the URL");
      if (is_control(static_cast<unsigned char>(hi * 16 + lo))) return refuse(why, "control character in the URL");
      u.target += {'%', hexd[hi], hexd[lo]};
      i += 2;
    } else if (plain_in_target(c)) {
      u.target.push_back(static_cast<char>(c));
    } else {
      u.target += {'%', hexd[c >> 4], hexd[c & 15]};
    }
  }
  return u;
}

namespace {

awaitable<ProbeResult> do_test(Outbound& via, const TestUrl& u, int64_t start) {
  ProbeResult r;
  StreamPtr s;
  Target t = Target::make(u.host, u.port);
  try {
    s = co_await via.dial(t);
    if (u.tls) s = co_await tls_connect(std::move(s), TlsClientConfig::system_default(), u.host);
  } catch (const std::exception& e) {
    r.kind = ProbeResult::dial_error;
    r.error = e.what();
    co_return r;
  }
  std::string req = "HEAD " + u.target + " HTTP/1.1\r\nHost: " + u.authority() +
                    "\r\nUser-Agent: zorv-core\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  try {
    co_await s->write(asio::buffer(req));
    char buf[512];
    size_t n = co_await s->read(asio::buffer(buf));
    std::string line(buf, n);
    if (n == 0 || line.compare(0, 5, "HTTP/") != 0) {
      r.kind = n == 0 ? ProbeResult::dial_error : ProbeResult::unknown;
      r.error = n == 0 ? "connection closed before an answer" : "not an HTTP answer";
      co_return r;
    }
    auto sp = line.find(' ');
    int status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    r.delay_ms = static_cast<int>(std::max<int64_t>(1, now_ms() - start));
    if (status >= 200 && status < 400) {
      r.kind = ProbeResult::success;
    } else {
      r.kind = ProbeResult::http_error;
      r.error = cat("HTTP ", status);
    }
  } catch (const std::exception& e) {
    r.kind = ProbeResult::dial_error;
    r.error = e.what();
  }
  s->close();
  co_return r;
}

}  // namespace

awaitable<ProbeResult> url_test(Outbound& via, const std::string& url, std::chrono::milliseconds timeout) {
  std::string why;
  auto u = parse_test_url(url, &why);
  if (!u) co_return ProbeResult{ProbeResult::unknown, 0, "unsupported test URL: " + why, unix_now()};
  int64_t start = now_ms();
  int64_t started = unix_now();
  ProbeResult r;
  try {
    r = co_await with_timeout(do_test(via, *u, start), timeout);
  } catch (const ProxyError& e) {
    r = ProbeResult{ProbeResult::timeout, 0, e.what()};
  } catch (const std::exception& e) {
    r = ProbeResult{ProbeResult::cancelled, 0, e.what()};
  }
  r.started = started;
  co_return r;
}

}  // namespace zc
