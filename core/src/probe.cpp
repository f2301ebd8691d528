#include "probe.hpp"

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

struct Url {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string path;
};

std::optional<Url> parse_url(const std::string& s) {
  Url u;
  std::string rest;
  if (s.rfind("http://", 0) == 0) rest = s.substr(7), u.port = 80;
  else if (s.rfind("https://", 0) == 0) rest = s.substr(8), u.port = 443, u.tls = true;
  else return std::nullopt;
  auto slash = rest.find_first_of("/?#");
  std::string hp = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.path[0] != '/') u.path = "/" + u.path;
  auto fr = u.path.find('#');
  if (fr != std::string::npos) u.path.resize(fr);
  auto t = parse_host_port(hp, u.port);
  if (!t) return std::nullopt;
  u.host = t->host;
  u.port = t->port;
  return u;
}

awaitable<ProbeResult> do_test(Outbound& via, const Url& u, int64_t start) {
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
  std::string host = t.ip && t.ip->is_v6() ? "[" + t.host + "]" : t.host;
  if ((u.tls && u.port != 443) || (!u.tls && u.port != 80)) host += cat(':', u.port);
  std::string req = "HEAD " + u.path + " HTTP/1.1\r\nHost: " + host +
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
  auto u = parse_url(url);
  if (!u) co_return ProbeResult{ProbeResult::unknown, 0, "unsupported test URL", unix_now()};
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
