#include "api/subscription.h"

#include <charconv>

#include "api/client.h"
#include "api/errors.h"
#include "net/url.h"
#include "base/log.h"
#include "base/text.h"

namespace zorv::api {

namespace {

constexpr std::string_view kSubFallback = "拉取订阅失败";

std::string escape_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// "+digits" or "digits" as u64; nullopt on anything else or overflow.
std::optional<uint64_t> parse_u64(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<int64_t> parse_i64(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::string s = (neg ? "-" : "") + std::string(v);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

bool is_2xx(uint16_t s) { return s >= 200 && s <= 299; }

// The body from its first character that is not white space on.
std::string_view skip_ws(std::string_view s) {
  auto t = text::trim_ws(s);
  if (t.empty()) return {};
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

// Header text when present and visible ASCII; an empty value stays empty.
std::optional<std::string> visible_header(const http::Response& r, std::string_view name) {
  auto v = r.header(name);
  if (!v || !http::visible_ascii(*v)) return std::nullopt;
  return v;
}

struct Unusable {};
using Judgement = std::variant<SubFetch, SubFetchError, Unusable>;

Judgement classify_sub_response(Client& cp, const Sent& sent, std::string_view api_base, uint32_t attempts) {
  const auto& r = sent.response;
  auto info = parse_userinfo(visible_header(r, "subscription-userinfo").value_or(""));
  auto notice = visible_header(r, "x-zorvvpn-notice");
  if (notice && notice->empty()) notice.reset();
  auto path_map = visible_header(r, "x-zorv-path-map");
  auto line_roles = visible_header(r, "x-zorv-line-roles");
  if (is_2xx(r.status)) {
    auto rest = skip_ws(r.body);
    if (rest.empty() || rest.front() != '{') return Unusable{};
    auto doc = parse(rest);
    if (!doc || !doc->is_object()) return Unusable{};
    cp.record_download(r.body, path_map, line_roles);
    SubFetch f;
    f.body = r.body;
    f.notice = notice;
    f.expire = info.expire;
    f.total = info.total;
    f.used = info.used;
    f.attempts = attempts;
    f.endpoint_kind = static_cast<uint8_t>(cp.bases().endpoint_kind_of(sent.base, api_base));
    return f;
  }
  if ((r.status == 401 || r.status == 403 || r.status == 404) && our_error_body(r.body))
    return SubFetchError(SubRejected{r.status, friendly_error(r.body, kSubFallback)});
  ZLOG_WARN(kLogTarget, "/sub HTTP {} 视作入口不可达, 走 LKGC", r.status);
  return SubFetchError(SubUnreachable{attempts, FailureClass::Other});
}

RequestPlan sub_request(const std::string& path, http::Headers headers) {
  RequestPlan req;
  req.method = "GET";
  req.path = path;
  req.headers = std::move(headers);
  req.max_body_bytes = kSubscriptionMaxBytes;
  return req;
}

bool is_rejected_404(const SubFetchResult& r) {
  if (auto* e = std::get_if<SubFetchError>(&r))
    if (auto* rej = std::get_if<SubRejected>(e)) return rej->http == 404;
  return false;
}

}  // namespace

std::string debug_text(const SubFetchError& e) {
  if (auto* u = std::get_if<SubUnreachable>(&e))
    return "Unreachable { attempts: " + std::to_string(u->attempts) +
           ", class: " + std::string(failure_class_name(u->cls)) + " }";
  const auto& r = std::get<SubRejected>(e);
  return "Rejected { http: " + std::to_string(r.http) + ", message: " + escape_debug(r.message) + " }";
}

Userinfo parse_userinfo(std::string_view value) {
  Userinfo u;
  size_t start = 0;
  for (;;) {
    size_t semi = value.find(';', start);
    auto piece =
        text::trim_ws(value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    auto eq = piece.find('=');
    auto name = text::trim_ws(piece.substr(0, eq));
    auto val = eq == std::string_view::npos ? std::string_view() : text::trim_ws(piece.substr(eq + 1));
    if (name == "total") {
      u.total = parse_u64(val).value_or(0);
    } else if (name == "upload" || name == "download") {
      u.used += parse_u64(val).value_or(0);
    } else if (name == "expire") {
      auto e = parse_i64(val);
      u.expire = e && *e > 0 ? e : std::nullopt;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return u;
}

std::string sub_path(std::string_view user_uuid, const std::optional<std::string>& sub_url) {
  auto uuid_path = [&] {
    std::string seg = text::percent_encode_segment(user_uuid);
    // A segment of dots alone would step out of "/sub/".
    if (!seg.empty() && seg.find_first_not_of('.') == std::string::npos) {
      std::string enc;
      for (size_t i = 0; i < seg.size(); ++i) enc += "%2E";
      seg = enc;
    }
    return "/sub/" + seg + "?type=singbox";
  };
  if (!sub_url) return uuid_path();
  auto parsed = net::url::parse_http(text::trim_ws(*sub_url));
  if (!parsed) return uuid_path();
  const std::string& p = parsed->path;
  if (p.size() < 6 || p.size() > 133 || p.compare(0, 5, "/sub/") != 0) return uuid_path();
  for (size_t i = 5; i < p.size(); ++i) {
    char c = p[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return uuid_path();
  }
  std::vector<std::pair<std::string, std::string>> pairs{{"type", "singbox"}};
  if (parsed->query) {
    for (auto& kv : net::url::form_decode(*parsed->query))
      if (kv.first != "type") pairs.push_back(std::move(kv));
  }
  return p + "?" + net::url::form_encode(pairs);
}

http::Headers Client::subscription_headers() const {
  http::Headers h;
  auto tags = core_.bundled_ruleset_tags();
  if (tags.empty()) return h;
  std::string joined;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) joined += ",";
    joined += tags[i];
  }
  if (http::valid_header_value(joined)) h.emplace_back("x-zorv-bundled-rulesets", joined);
  return h;
}

SubFetchResult Client::fetch_subscription_at(std::string_view api_base, const std::string& path) {
  const auto headers = subscription_headers();
  std::vector<std::string> exclude;
  uint32_t attempts = 0;
  for (;;) {
    auto r = send_with_fallback_h(api_base, sub_request(path, headers), exclude);
    if (auto* u = std::get_if<Unreachable>(&r)) return SubFetchError(SubUnreachable{attempts + u->attempts, u->cls});
    auto& sent = std::get<Sent>(r);
    attempts += sent.attempts;
    // A configuration cut off mid-way is no configuration.
    if (sent.response.body_error) return SubFetchError(SubUnreachable{attempts, FailureClass::Other});
    auto verdict = classify_sub_response(*this, sent, api_base, attempts);
    if (auto* f = std::get_if<SubFetch>(&verdict)) return std::move(*f);
    if (auto* e = std::get_if<SubFetchError>(&verdict)) return std::move(*e);
    ZLOG_WARN(kLogTarget, "/sub 2xx 但正文不是 JSON 对象, 换下一个入口");
    if (auto last = bases_.last_ok_base(); last && *last == sent.base) bases_.forget_base();
    exclude.push_back(sent.base);
    if (exclude.size() > bases_.load_server_bases().size() + 6)
      return SubFetchError(SubUnreachable{attempts, FailureClass::Other});
  }
}

SubFetchResult Client::fetch_subscription_full(std::string_view api_base, std::string_view user_uuid,
                                               const std::optional<std::string>& sub_url) {
  std::string login_path = sub_path(user_uuid, sub_url);
  std::string uuid_path = sub_path(user_uuid, std::nullopt);
  auto r = fetch_subscription_at(api_base, login_path);
  if (login_path == uuid_path || !is_rejected_404(r)) return r;
  ZLOG_WARN(kLogTarget, "/sub 登录给的订阅链接 404(多半是用户在网页上重置过订阅链接), 退回 uuid 路径");
  return fetch_subscription_at(api_base, uuid_path);
}

SubFetchResult Client::fetch_subscription_backup(std::string_view api_base, std::string_view user_uuid,
                                                 const std::optional<std::string>& sub_url) {
  std::string login_path = sub_path(user_uuid, sub_url) + "&backup=1";
  std::string uuid_path = sub_path(user_uuid, std::nullopt) + "&backup=1";
  auto r = fetch_subscription_at(api_base, login_path);
  if (login_path == uuid_path || !is_rejected_404(r)) return r;
  ZLOG_WARN(kLogTarget, "/sub?backup=1 登录给的订阅链接 404, 退回 uuid 路径");
  return fetch_subscription_at(api_base, uuid_path);
}

ConditionalResult Client::conditional_at(std::string_view api_base, const std::string& path,
                                         const std::optional<std::string>& etag) {
  auto headers = subscription_headers();
  if (etag) {
    bool ok = true;
    for (unsigned char c : *etag)
      if ((c < 0x20 && c != '\t') || c == 0x7F) ok = false;
    if (ok) headers.emplace_back("If-None-Match", *etag);
  }
  auto r = send_with_fallback_h(api_base, sub_request(path, std::move(headers)), {});
  if (auto* u = std::get_if<Unreachable>(&r)) return ConditionalFailure{SubUnreachable{u->attempts, u->cls}, 0};
  auto& sent = std::get<Sent>(r);
  const auto& resp = sent.response;
  if (resp.status == 304) return ConditionalFetch(NotModified{});
  if (resp.body_error) return ConditionalFailure{SubUnreachable{sent.attempts, FailureClass::Other}, 0};
  auto unusable = ConditionalFailure{SubUnreachable{sent.attempts, FailureClass::Other}, resp.status};
  if (!is_2xx(resp.status)) return unusable;
  auto tag = visible_header(resp, "etag");
  auto path_map = visible_header(resp, "x-zorv-path-map");
  auto line_roles = visible_header(resp, "x-zorv-line-roles");
  auto rest = skip_ws(resp.body);
  if (rest.empty() || rest.front() != '{') return unusable;
  record_download(resp.body, path_map, line_roles);
  return ConditionalFetch(Fresh{resp.body, tag});
}

ConditionalResult Client::fetch_subscription_conditional(std::string_view api_base, std::string_view user_uuid,
                                                         const std::optional<std::string>& sub_url,
                                                         const std::optional<std::string>& etag) {
  std::string login_path = sub_path(user_uuid, sub_url);
  std::string uuid_path = sub_path(user_uuid, std::nullopt);
  auto r = conditional_at(api_base, login_path, etag);
  auto* fail = std::get_if<ConditionalFailure>(&r);
  if (!fail || fail->status != 404 || login_path == uuid_path) return r;
  ZLOG_WARN(kLogTarget, "/sub 登录给的订阅链接 404(多半是用户在网页上重置过订阅链接), 退回 uuid 路径");
  return conditional_at(api_base, uuid_path, etag);
}

}  // namespace zorv::api
