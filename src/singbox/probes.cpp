#include "singbox/probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "api/egress.h"
#include "singbox/engine.h"
#include "singbox/http.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace zorv::singbox {

namespace {
uint64_t ms_since(const Clock& clock, Clock::time_point t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t).count());
}

constexpr int kTestAttempts = 4;
constexpr auto kTestPause = std::chrono::seconds(2);
constexpr long kSiteTimeoutMs = 8000;
constexpr long kDirectTimeoutMs = 3000;
constexpr long kTraceTimeoutMs = 8000;
constexpr int kPingTimeoutMs = 3000;
constexpr int kSelectAttempts = 6;
constexpr auto kSelectPause = std::chrono::milliseconds(300);
constexpr long kSelectTimeoutMs = 3000;

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string local_proxy_url(Engine& engine) { return "http://127.0.0.1:" + std::to_string(engine.listen_port()); }

ProbeResult test_proxy_command(Engine& engine) {
  const std::string proxy = local_proxy_url(engine);
  api::EgressResult last;
  for (int attempt = 0; attempt < kTestAttempts; ++attempt) {
    last = api::test_proxy(engine.config(), proxy);
    if (last.status >= 200 && last.status <= 299) break;
    if (!engine.is_running()) break;
    if (attempt + 1 < kTestAttempts) engine.clock().sleep_for(kTestPause);
  }
  ProbeResult r;
  r.singbox_alive = engine.is_running();
  r.code = last.status;
  r.latency_ms = last.latency_ms;
  r.ok = last.status >= 200 && last.status <= 299;
  if (!r.ok) {
    if (!r.singbox_alive) r.reason = "sing-box 进程已退出 — 请重新连接，并查看日志确认原因";
    else if (last.status != 0) r.reason = "节点返回 HTTP " + std::to_string(last.status) + "，预期 2xx";
    else r.reason = last.reason;
  }
  return r;
}

SiteProbe probe_site(const std::string& proxy_url, const std::string& url, const Clock& clock) {
  const auto began = clock.now();
  http::Request req;
  req.url = url;
  req.proxy = proxy_url;
  req.timeout_ms = kSiteTimeoutMs;
  auto out = http::perform(req, clock);
  SiteProbe p;
  p.latency_ms = ms_since(clock, began);
  if (out.answered) {
    p.ok = true;
    p.status = out.status;
    return p;
  }
  p.reason = out.timeout ? "超时(8s)" : out.connect ? "连接失败" : out.error;
  return p;
}

uint16_t probe_direct(const std::string& url) {
  if (!text::is_https(url)) return 0;
  http::Request req;
  req.url = url;
  req.timeout_ms = kDirectTimeoutMs;
  auto out = http::perform(req);
  return out.answered ? out.status : 0;
}

std::optional<std::pair<std::string, std::string>> parse_trace(const std::string& body) {
  std::string ip, loc;
  size_t start = 0;
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    std::string line = body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 3, "ip=") == 0) ip = trim(line.substr(3));
    else if (line.compare(0, 4, "loc=") == 0) loc = trim(line.substr(4));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (ip.empty()) return std::nullopt;
  return std::make_pair(ip, loc);
}

std::optional<std::pair<std::string, std::string>> exit_ip(const std::string& proxy_url, const std::string& trace_url) {
  http::Request req;
  req.url = trace_url;
  req.proxy = proxy_url;
  req.timeout_ms = kTraceTimeoutMs;
  req.read_body = true;
  auto out = http::perform(req);
  if (!out.answered) return std::nullopt;
  return parse_trace(out.body);
}

Result<uint32_t> ping_node(const std::string& host, uint16_t port) {
  const std::string address = host + ":" + std::to_string(port);
  sockaddr_storage target{};
  socklen_t target_len = 0;
  // A numeric socket address is used as it stands ("1.2.3.4:80", "[::1]:80").
  in_addr v4{};
  in6_addr v6{};
  std::string bracketed =
      host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : "";
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&target);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr = v4;
    target_len = sizeof(sockaddr_in);
  } else if (!bracketed.empty() && ::inet_pton(AF_INET6, bracketed.c_str(), &v6) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&target);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = v6;
    target_len = sizeof(sockaddr_in6);
  } else {
    // Otherwise split at the last ':' and ask the resolver, which also takes
    // an IPv6 address written without brackets.
    auto colon = address.rfind(':');
    std::string h = address.substr(0, colon), p = address.substr(colon + 1);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
    if (rc != 0) {
      std::string why = rc == EAI_SYSTEM ? fs::os_error_text(errno) : ::gai_strerror(rc);
      return Error("解析失败: failed to lookup address information: " + why);
    }
    if (!res) return Error("无法解析地址");
    std::memcpy(&target, res->ai_addr, res->ai_addrlen);
    target_len = res->ai_addrlen;
    ::freeaddrinfo(res);
  }

  const auto began = real_clock().now();
  int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(fs::os_error_text(errno));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&target), target_len);
  if (rc != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return Error(fs::os_error_text(e));
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, kPingTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ::close(fd);
      return Error("connection timed out");
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) {
      int e = n < 0 ? errno : err;
      ::close(fd);
      return Error(fs::os_error_text(e));
    }
  }
  // A nearby server answers within the same millisecond; 0 is what the page
  // reads as "unreachable", so a connect that succeeded counts at least 1 ms.
  uint64_t ms = std::max<uint64_t>(ms_since(real_clock(), began), 1);
  ::close(fd);
  return static_cast<uint32_t>(ms);
}

Status<> clash_select(Engine& engine, const std::string& tag) {
  return clash_select_at([&engine] { return engine.clash_port(); }, [&engine] { return engine.controller_secret(); },
                         engine.clock(), tag);
}

Status<> clash_select_at(const std::function<uint16_t()>& port, const std::function<std::string()>& secret,
                         const Clock& clock, const std::string& tag) {
  http::Request req;
  req.method = "PUT";
  req.timeout_ms = kSelectTimeoutMs;
  req.json_body = dump(Json{{"name", tag}});
  for (int attempt = 0; attempt < kSelectAttempts; ++attempt) {
    // Read anew each time: a start may move the controller meanwhile.
    req.url = "http://127.0.0.1:" + std::to_string(port()) + "/proxies/select";
    if (auto s = secret(); !s.empty()) req.bearer = std::move(s);
    auto out = http::perform(req, clock);
    if (!out.answered && out.connect) {
      clock.sleep_for(kSelectPause);
      continue;
    }
    if (!out.answered) return Error("clash-api: " + out.error);
    if (out.status < 200 || out.status > 299) return Error("clash-api select: HTTP " + std::to_string(out.status));
    return ok_status();
  }
  return Error("clash-api not up yet");
}

std::string write(const ProbeResult& r) {
  OJson j;
  j["code"] = r.code;
  j["latency_ms"] = r.latency_ms;
  j["ok"] = r.ok;
  if (r.reason) j["reason"] = *r.reason;
  j["singbox_alive"] = r.singbox_alive;
  return dump(j);
}

std::string write(const SiteProbe& r) {
  OJson j;
  j["ok"] = r.ok;
  j["status"] = r.status;
  j["latency_ms"] = r.latency_ms;
  if (r.reason) j["reason"] = *r.reason;
  return dump(j);
}

bool is_elevated_from_status(const char* text) {
  std::string_view s(text);
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 4) == "Uid:") {
      std::string rest(line.substr(4));
      size_t b = rest.find_first_not_of(" \t");
      if (b == std::string::npos) return false;
      size_t e = rest.find_first_of(" \t", b);
      std::string piece = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
      if (piece.empty() || piece.size() > 10 || piece.find_first_not_of("0123456789") != std::string::npos)
        return false;
      unsigned long long v = std::stoull(piece);
      if (v > 0xFFFFFFFFull) return false;
      return v == 0;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

bool is_elevated() {
  auto text = fs::read_file("/proc/self/status");
  return text && is_elevated_from_status(text->c_str());
}

}  // namespace zorv::singbox
