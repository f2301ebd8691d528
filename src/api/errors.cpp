#include "api/errors.h"

#include "base/deploy.h"
#include "base/log.h"
#include "base/text.h"

namespace zorv::api {

std::string connect_message() {
  return "无法连接登录服务器, 请检查网络. 若家里网络无法访问 " + deploy::get_string("web_domain") +
         ", 试切换 4G / 手机热点 / 关掉杀软或代理";
}

FailureClass classify(const http::TransportError& e) {
  if (e.timeout) return FailureClass::Timeout;
  // The transport's error codes are the reliable signal; its texts only back them up.
  switch (http::error_kind(e.code)) {
    case http::ErrorKind::Tls:
      return FailureClass::Tls;
    case http::ErrorKind::Dns:
      return FailureClass::Dns;
    case http::ErrorKind::Refused:
      return FailureClass::ConnectRefused;
    case http::ErrorKind::Other:
      break;
  }
  std::string t = text::to_lower_ascii(e.text);
  if (t.find("certificate") != std::string::npos || t.find("tls") != std::string::npos ||
      t.find("ssl") != std::string::npos)
    return FailureClass::Tls;
  if (t.find("dns") != std::string::npos || t.find("resolve") != std::string::npos) return FailureClass::Dns;
  if (e.connect) return FailureClass::ConnectRefused;
  return FailureClass::Other;
}

namespace {
std::optional<std::string> error_message_of(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto err = doc.find("error");
  if (err == doc.end() || !err->is_object()) return std::nullopt;
  auto msg = err->find("message");
  if (msg == err->end() || !msg->is_string()) return std::nullopt;
  const auto& s = msg->get_ref<const std::string&>();
  if (text::trim_ws(s).empty()) return std::nullopt;
  return s;
}
}  // namespace

bool our_error_body(std::string_view body) {
  auto doc = parse(body);
  return doc && error_message_of(*doc).has_value();
}

std::optional<ServerError> parse_server_error(uint16_t status, std::string_view body) {
  auto doc = parse(body);
  if (!doc) return std::nullopt;
  auto msg = error_message_of(*doc);
  if (!msg) return std::nullopt;
  const Json& err = (*doc)["error"];
  ServerError se;
  se.status = status;
  se.message = *msg;
  if (auto c = err.find("code"); c != err.end() && c->is_string()) se.code = c->get<std::string>();
  if (auto d = err.find("device_limit"); d != err.end() && d->is_number_integer()) {
    if (d->is_number_unsigned()) {
      uint64_t u = d->get<uint64_t>();
      if (u >= 1 && u <= static_cast<uint64_t>(INT64_MAX)) se.device_limit = static_cast<int64_t>(u);
    } else if (int64_t v = d->get<int64_t>(); v >= 1) {
      se.device_limit = v;
    }
  }
  return se;
}

std::string friendly_error(std::string_view body, std::string_view fallback) {
  if (auto doc = parse(body)) {
    if (auto msg = error_message_of(*doc)) return *msg;
  }
  auto trimmed = text::trim_ws(body);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(fallback);
}

ServerError rate_limited_error(std::string_view body) {
  if (auto se = parse_server_error(429, body)) return *se;
  return ServerError{429, "rate_limited", "请求太频繁，请稍后再试", std::nullopt};
}

ApiError classify_http_error(uint16_t status, std::string_view body, std::string_view fallback) {
  auto lead = body;
  while (!lead.empty() && (lead.front() == ' ' || (lead.front() >= 0x09 && lead.front() <= 0x0D)))
    lead.remove_prefix(1);
  bool html = !lead.empty() && lead.front() == '<';
  if (html || (status == 429 && !our_error_body(body)) || (status >= 500 && status <= 599)) {
    ZLOG_WARN(kLogTarget, "HTTP {} 视作入口不可达(不是会话失效)", status);
    return ApiError(connect_message());
  }
  if (auto se = parse_server_error(status, body)) return ApiError(std::move(*se));
  return ApiError(friendly_error(body, fallback));
}

ApiError http_error(const http::Response& resp, std::string_view fallback) {
  return classify_http_error(resp.status, resp.body, fallback);
}

CmdError cmd_error_from(const ApiError& e) {
  CmdError c;
  if (const auto& se = e.server()) {
    c.message = se->message;
    if (!se->code.empty()) c.code = se->code;
    c.status = se->status;
    c.device_limit = se->device_limit;
  } else {
    c.message = e.message();
  }
  return c;
}

Json cmd_error_json(const CmdError& e) {
  Json j = Json::object();
  j["code"] = e.code ? Json(*e.code) : Json(nullptr);
  j["device_limit"] = e.device_limit ? Json(*e.device_limit) : Json(nullptr);
  j["message"] = e.message;
  j["status"] = e.status ? Json(*e.status) : Json(nullptr);
  return j;
}

}  // namespace zorv::api
