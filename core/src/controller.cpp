// The controller: a small HTTP/1.1 server on loopback with the Clash-style API the app
// and its page use, plus the N3 endpoints.
#include "controller.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <ctime>

#include "box.hpp"
#include "group.hpp"
#include "log.hpp"
#include "n3.hpp"

namespace zc {

std::vector<std::string> controller_origins(const std::vector<std::string>& configured) {
  std::vector<std::string> out;
  for (const auto& o : configured)
    if (!o.empty() && o != "*" && o != "null") out.push_back(o);
  if (out.empty()) out.emplace_back(kAppOrigin);
  return out;
}

bool controller_host_allowed(std::string_view host) {
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || after.size() == 1)) return false;
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  if (name.empty()) return false;
  if (host.front() == '[') {
    asio::error_code ec;
    auto a = asio::ip::make_address_v6(std::string(name), ec);
    return !ec && a.is_loopback();
  }
  if (lower(name) == "localhost") return true;
  asio::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(name), ec);
  return !ec && a.is_loopback();
}

bool controller_fetch_site_allowed(const std::optional<std::string>& sec_fetch_site) {
  if (!sec_fetch_site) return true;
  std::string v = lower(*sec_fetch_site);
  return v == "none" || v == "same-origin";
}

namespace {

// Digests first, so the comparison takes the same time whatever the lengths.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned la = 0, lb = 0;
  if (!EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) ||
      !EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) || la != lb)
    return false;
  return CRYPTO_memcmp(da, db, la) == 0;
}

}  // namespace

bool controller_authorized(std::string_view secret, std::string_view authorization,
                           const std::optional<std::string>& token) {
  if (secret.empty()) return true;
  if (!authorization.empty()) {
    constexpr std::string_view kScheme = "bearer ";
    if (authorization.size() <= kScheme.size() || lower(authorization.substr(0, kScheme.size())) != kScheme)
      return false;
    return same_secret(authorization.substr(kScheme.size()), secret);
  }
  return token && same_secret(*token, secret);
}

namespace {

struct Request {
  std::string method, path, query, version;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? std::string() : it->second;
  }
  std::optional<std::string> optional_header(const std::string& k) const {
    auto it = headers.find(k);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string extra_headers;  // whole lines, each ending in CRLF
};

// Percent-decoding; a query also turns "+" into a blank, a path keeps it.
std::string url_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(const std::string& q) {
  std::map<std::string, std::string> out;
  size_t p = 0;
  while (p <= q.size() && !q.empty()) {
    size_t e = q.find('&', p);
    std::string kv = q.substr(p, e == std::string::npos ? std::string::npos : e - p);
    auto eq = kv.find('=');
    if (!kv.empty())
      out[url_decode(kv.substr(0, eq), true)] = eq == std::string::npos ? "" : url_decode(kv.substr(eq + 1), true);
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return out;
}

std::optional<std::string> query_param(const std::string& q, const std::string& name) {
  auto all = parse_query(q);
  auto it = all.find(name);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

// Path segments, each decoded (tags are often non-ASCII and arrive percent-encoded).
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t p = 1;
  while (p <= path.size()) {
    size_t e = path.find('/', p);
    std::string s = path.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (!s.empty()) out.push_back(url_decode(s, false));
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return out;
}

std::string iso_time(int64_t unix_ms) {
  std::time_t t = unix_ms / 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return cat(buf, '.', std::to_string(1000 + unix_ms % 1000).substr(1), 'Z');
}

Response json_resp(int status, const json& j) {
  return Response{status, j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json", ""};
}
Response message(int status, const std::string& m) { return json_resp(status, {{"message", m}}); }
Response no_content() { return Response{204, "", "", ""}; }

const char* status_text(int s) {
  switch (s) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
  }
  return "Error";
}

class Api {
 public:
  explicit Api(Box& b) : box_(b) {}

  bool origin_allowed(const std::string& origin) const {
    const auto& allow = box_.controller().allow_origins;
    return std::find(allow.begin(), allow.end(), origin) != allow.end();
  }

  static std::string set_aside_text(const Outbound& o) {
    return cat("outbound ", quote(o.tag()), " (type ", quote(o.type()), ") set aside: ", o.aside_reason());
  }

  json proxy_info(Outbound* o) {
    json j = json::object();
    j["type"] = o->clash_type();
    j["name"] = o->tag();
    j["udp"] = false;
    j["history"] = json::array();
    if (auto d = o->last_delay()) j["history"].push_back({{"time", iso_time(d->unix_ms)}, {"delay", d->delay}});
    if (o->is_group()) {
      j["now"] = o->now();
      j["all"] = o->members();
    }
    return j;
  }

  json global_info() {
    json j = json::object();
    j["type"] = "Fallback";
    j["name"] = "GLOBAL";
    j["udp"] = false;
    j["history"] = json::array();
    j["now"] = box_.router().final_outbound()->tag();
    json all = json::array();
    for (auto* o : box_.outbounds().ordered())
      if (!o->aside()) all.push_back(o->tag());
    j["all"] = all;
    return j;
  }

  std::chrono::milliseconds timeout_of(const std::map<std::string, std::string>& q) {
    int t = 5000;
    auto it = q.find("timeout");
    if (it != q.end()) t = std::atoi(it->second.c_str());
    if (t <= 0) t = 5000;
    return std::chrono::milliseconds(std::min(t, 60000));
  }

  // The `url` of a delay request, rebuilt from its parsed parts; false with the answer's
  // message when it is not a URL the probe may send.
  static bool test_url_of(const std::map<std::string, std::string>& q, std::string& url, std::string& bad) {
    auto it = q.find("url");
    if (it == q.end()) {
      url = kDefaultTestUrl;
      return true;
    }
    std::string why;
    auto u = parse_test_url(it->second, &why);
    if (!u) {
      bad = "invalid test URL: " + why + " (an absolute http or https URL is needed)";
      return false;
    }
    url = u->str();
    return true;
  }

  awaitable<Response> handle(const Request& rq) {
    auto seg = segments(rq.path);
    auto q = parse_query(rq.query);
    const std::string& m = rq.method;
    if (seg.empty()) {
      if (m == "GET") co_return json_resp(200, {{"hello", "clash"}});
      co_return message(405, "method not allowed");
    }
    if (seg[0] == "version" && seg.size() == 1)
      co_return json_resp(200, {{"version", "sing-box " ZORV_CORE_VERSION}, {"premium", true}, {"meta", true}});
    if (seg[0] == "configs" && seg.size() == 1) {
      if (m == "GET") {
        uint16_t port = box_.inbounds().empty() ? 0 : box_.inbounds().front().listen.port;
        co_return json_resp(200, {{"port", 0},
                                  {"socks-port", 0},
                                  {"redir-port", 0},
                                  {"tproxy-port", 0},
                                  {"mixed-port", port},
                                  {"allow-lan", false},
                                  {"bind-address", "127.0.0.1"},
                                  {"mode", box_.mode()},
                                  {"log-level", "info"},
                                  {"ipv6", false}});
      }
      if (m == "PATCH") {
        json b = json::parse(rq.body, nullptr, false);
        if (b.is_discarded() || !b.is_object()) co_return message(400, "body is not a JSON object");
        if (b.contains("mode")) {
          if (!b["mode"].is_string() || !box_.set_mode(b["mode"].get<std::string>()))
            co_return message(400, "unknown mode");
        }
        co_return no_content();
      }
      if (m == "PUT") co_return no_content();
      co_return message(405, "method not allowed");
    }
    if (seg[0] == "proxies") {
      if (seg.size() == 1 && m == "GET") {
        json all = json::object();
        for (auto* o : box_.outbounds().ordered())
          if (!o->aside()) all[o->tag()] = proxy_info(o);
        if (!all.contains("GLOBAL")) all["GLOBAL"] = global_info();
        co_return json_resp(200, {{"proxies", all}});
      }
      if (seg.size() < 2) co_return message(405, "method not allowed");
      Outbound* o = box_.outbounds().find(seg[1]);
      if (!o && seg[1] == "GLOBAL" && seg.size() == 2 && m == "GET") co_return json_resp(200, global_info());
      if (!o) co_return message(404, "Resource not found");
      // A line set aside at load answers why, whatever is asked of it.
      if (o->aside() && seg.size() == 3 && seg[2] == "delay" && m == "GET")
        co_return message(503, "An error occurred in the delay test: " + set_aside_text(*o));
      if (o->aside() && seg.size() == 2 && m == "GET") co_return message(404, set_aside_text(*o));
      if (o->aside() && seg.size() == 2 && m == "PUT") co_return message(400, set_aside_text(*o));
      if (seg.size() == 2 && m == "GET") co_return json_resp(200, proxy_info(o));
      if (seg.size() == 2 && m == "PUT") {
        json b = json::parse(rq.body, nullptr, false);
        if (b.is_discarded() || !b.is_object() || !b.contains("name") || !b["name"].is_string())
          co_return message(400, "Body invalid");
        auto* g = dynamic_cast<Group*>(o);
        if (!g || !g->selectable()) co_return message(400, "Must be a Selector");
        const std::string name = b["name"].get<std::string>();
        if (Outbound* want = box_.outbounds().find(name); want && want->aside())
          co_return message(400, "Selector update error: " + set_aside_text(*want));
        if (!g->select(name)) co_return message(400, "Selector update error: not found");
        co_return no_content();
      }
      if (seg.size() == 3 && seg[2] == "delay" && m == "GET") {
        std::string url, bad;
        if (!test_url_of(q, url, bad)) co_return message(400, bad);
        ProbeResult r = co_await url_test(*o, url, timeout_of(q));
        o->record_delay(r.kind == ProbeResult::success ? r.delay_ms : 0);
        if (r.kind == ProbeResult::success) co_return json_resp(200, {{"delay", r.delay_ms}});
        if (r.kind == ProbeResult::timeout) co_return message(504, "Timeout");
        co_return message(503, "An error occurred in the delay test: " + r.error);
      }
      co_return message(405, "method not allowed");
    }
    if (seg[0] == "group") {
      if (seg.size() == 1 && m == "GET") {
        json list = json::array();
        for (auto* o : box_.outbounds().ordered())
          if (o->is_group()) list.push_back(proxy_info(o));
        co_return json_resp(200, {{"proxies", list}});
      }
      if (seg.size() < 2) co_return message(405, "method not allowed");
      Outbound* o = box_.outbounds().find(seg[1]);
      if (o && o->aside()) {
        if (seg.size() == 3 && seg[2] == "delay" && m == "GET")
          co_return message(503, "An error occurred in the delay test: " + set_aside_text(*o));
        co_return message(404, set_aside_text(*o));
      }
      auto* g = dynamic_cast<Group*>(o);
      if (!g) co_return message(404, "Resource not found");
      if (seg.size() == 2 && m == "GET") co_return json_resp(200, proxy_info(g));
      if (seg.size() == 3 && seg[2] == "delay" && m == "GET") {
        std::string url, bad;
        if (!test_url_of(q, url, bad)) co_return message(400, bad);
        auto r = co_await g->test_members(url, timeout_of(q));
        json j = json::object();
        for (auto& [k, v] : r) j[k] = v;
        co_return json_resp(200, j);
      }
      co_return message(405, "method not allowed");
    }
    if (seg.size() == 4 && seg[0] == "zorv" && seg[1] == "n3" && seg[2] == "v1") {
      N3Book* n3 = box_.n3();
      if (seg[3] == "close" && m == "POST") {
        if (n3) n3->close(unix_now());
        co_return json_resp(200, json::object());
      }
      if (seg[3] == "windows" && m == "GET") {
        int64_t now = unix_now();
        if (!n3 || !n3->has_finished(now)) co_return message(404, "no finished windows");
        co_return json_resp(200, n3->snapshot(now));
      }
      co_return message(405, "method not allowed");
    }
    co_return message(404, "Resource not found");
  }

  Box& box_;
};

std::string cors_headers(const Request& rq, Api& api, bool preflight) {
  std::string origin = rq.header("origin");
  if (origin.empty() || !api.origin_allowed(origin)) return {};
  std::string h = "Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n";
  if (preflight) {
    h += "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE\r\n";
    std::string req = rq.header("access-control-request-headers");
    h += "Access-Control-Allow-Headers: " + (req.empty() ? std::string("Content-Type, Authorization") : req) + "\r\n";
    h += "Access-Control-Max-Age: 600\r\n";
    if (!rq.header("access-control-request-private-network").empty())
      h += "Access-Control-Allow-Private-Network: true\r\n";
  }
  return h;
}

awaitable<void> stream_traffic(TcpStream& s, Box& box, const std::string& cors) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Cache-Control: no-cache\r\n" +
      cors + "\r\n";
  co_await s.write(asio::buffer(head));
  asio::steady_timer t(co_await asio::this_coro::executor);
  uint64_t up = box.stats().up.load(), down = box.stats().down.load();
  for (;;) {
    t.expires_after(std::chrono::seconds(1));
    co_await t.async_wait(use_aw);
    uint64_t u = box.stats().up.load(), d = box.stats().down.load();
    std::string line = cat("{\"up\":", u - up, ",\"down\":", d - down, "}\n");
    up = u;
    down = d;
    std::ostringstream chunk;
    chunk << std::hex << line.size() << "\r\n" << line << "\r\n";
    co_await s.write(asio::buffer(chunk.str()));
  }
}

awaitable<void> serve_one(tcp::socket sock, Box& box) {
  TcpStream s(std::move(sock));
  Api api(box);
  std::string rest;
  try {
    for (;;) {
      std::string head;
      try {
        head = co_await with_timeout(read_http_head(s, rest, 16384), std::chrono::seconds(60));
      } catch (const std::exception&) {
        co_return;
      }
      Request rq;
      auto eol = head.find("\r\n");
      std::string line = head.substr(0, eol);
      auto s1 = line.find(' '), s2 = line.rfind(' ');
      if (s1 == std::string::npos || s2 == s1) co_return;
      rq.method = line.substr(0, s1);
      std::string target = line.substr(s1 + 1, s2 - s1 - 1);
      rq.version = line.substr(s2 + 1);
      auto qm = target.find('?');
      rq.path = target.substr(0, qm);
      if (qm != std::string::npos) rq.query = target.substr(qm + 1);
      for (const std::string& h : header_lines(head)) {
        auto c = h.find(':');
        if (c == std::string::npos) continue;
        rq.headers[lower(h.substr(0, c))] = header_value(h);
      }
      size_t len = 0;
      if (auto cl = rq.header("content-length"); !cl.empty()) len = std::strtoul(cl.c_str(), nullptr, 10);
      if (len > 1 << 20) co_return;
      while (rest.size() < len) {
        char buf[8192];
        size_t n = co_await with_timeout(s.read(asio::buffer(buf)), std::chrono::seconds(30));
        if (n == 0) co_return;
        rest.append(buf, n);
      }
      rq.body = rest.substr(0, len);
      rest.erase(0, len);
      bool keep = lower(rq.header("connection")) != "close" && rq.version == "HTTP/1.1";

      Response resp;
      std::string cors;
      std::string origin = rq.header("origin");
      if (!controller_host_allowed(rq.header("host"))) {
        // A foreign Host means a page reached us through a name it controls.
        resp = message(403, "host not allowed");
        keep = false;
      } else if (!origin.empty() && !api.origin_allowed(origin)) {
        resp = message(403, "origin not allowed");
        keep = false;
      } else if (origin.empty() && !controller_fetch_site_allowed(rq.optional_header("sec-fetch-site"))) {
        resp = message(403, "request from another site not allowed");
        keep = false;
      } else if (rq.method == "OPTIONS" && !origin.empty() && rq.headers.count("access-control-request-method")) {
        // A preflight never carries credentials; it is answered for allowed origins only
        // and does nothing, the request it announces still needs the secret.
        resp = no_content();
        cors = cors_headers(rq, api, true);
      } else if (std::optional<std::string> token = query_param(rq.query, "token");
                 !controller_authorized(box.controller().secret, rq.header("authorization"), token)) {
        cors = cors_headers(rq, api, false);
        resp = message(401, "Unauthorized");
        resp.extra_headers = "WWW-Authenticate: Bearer\r\n";
        keep = false;
      } else if (rq.method == "OPTIONS") {
        resp = no_content();
        cors = cors_headers(rq, api, true);
      } else {
        cors = cors_headers(rq, api, false);
        if (rq.method == "GET" && rq.path == "/traffic") {
          co_await stream_traffic(s, box, cors);
          co_return;
        }
        resp = co_await api.handle(rq);
      }
      std::string out = cat("HTTP/1.1 ", resp.status, ' ', status_text(resp.status), "\r\n");
      if (!resp.content_type.empty()) out += "Content-Type: " + resp.content_type + "\r\n";
      out += cat("Content-Length: ", resp.body.size(), "\r\n");
      out += resp.extra_headers;
      out += cors;
      out += keep ? "" : "Connection: close\r\n";
      out += "\r\n";
      out += resp.body;
      co_await s.write(asio::buffer(out));
      if (!keep) {
        s.shutdown_write();
        co_return;
      }
    }
  } catch (const std::exception& e) {
    log_debug("clash-api: ", e.what());
  }
}

}  // namespace

awaitable<void> serve_controller(tcp::acceptor acc, Box& box) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(as_tuple_aw);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors the pending connection stays queued and the next accept fails
      // at once: pause instead of spinning on the loop that also runs the inbounds.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(as_tuple_aw);
      continue;
    }
    asio::co_spawn(ex, serve_one(std::move(sock), box), asio::detached);
  }
}

}  // namespace zc
