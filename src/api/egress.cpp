#include "api/egress.h"

#include <chrono>

#include "api/data_dir.h"
#include "api/http.h"
#include "net/url.h"
#include "base/deploy.h"
#include "base/text.h"

namespace zorv::api {

namespace {
constexpr long kProbeTimeoutMs = 5000;
constexpr size_t kMaxProbes = 3;
constexpr const char* kTimeoutText = "请求超时（5s）— 节点 / DNS 卡住，所有 outbound 都没在 5s 内响应";
constexpr const char* kConnectText =
    "无法建立到节点的连接 — 所有 outbound 都不可达（节点 IP 被封 / DNS 卡死 / GFW 阻断）";
}  // namespace

std::vector<std::string> egress_probe_urls(const ClientConfig& config) {
  std::vector<std::string> out;
  if (auto cfg = config.get(); cfg && cfg->is_object()) {
    if (auto it = cfg->find("egress_probe_urls"); it != cfg->end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_string()) continue;
        auto s = text::trim_ws(e.get_ref<const std::string&>());
        if (s.substr(0, 7) == "http://" || s.substr(0, 8) == "https://") out.emplace_back(s);
      }
    }
  }
  if (out.empty()) out.push_back(deploy::get_string("egress_probe_url"));
  return out;
}

EgressResult test_proxy(const ClientConfig& config, const std::string& proxy_url) {
  const auto began = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  };
  // libcurl accepts nearly any text as a proxy; the same check a URL parser
  // would make keeps "not a URL" from turning into a confusing connect error.
  bool socks = proxy_url.rfind("socks5://", 0) == 0 || proxy_url.rfind("socks5h://", 0) == 0;
  auto parsed = net::url::parse_http(socks ? "http://" + proxy_url.substr(proxy_url.find("://") + 3) : proxy_url);
  if (!parsed) {
    EgressResult r;
    r.reason = "代理 URL 无效: relative URL without a base or unsupported scheme: " + proxy_url;
    return r;
  }
  http::ClientSettings client;
  client.proxy = proxy_url;
  client.total_timeout_ms = kProbeTimeoutMs;
  EgressResult latest;
  bool attempted = false;
  auto urls = egress_probe_urls(config);
  for (size_t i = 0; i < urls.size() && i < kMaxProbes; ++i) {
    attempted = true;
    http::Request req;
    req.url = urls[i];
    req.head_only = true;
    auto out = http::perform(client, req);
    uint64_t latency = elapsed_ms();
    if (out.ok()) {
      latest = EgressResult{out.response->status, latency, std::nullopt};
      if (out.response->status >= 200 && out.response->status <= 299) return latest;
      continue;
    }
    std::string reason;
    if (out.error.timeout) reason = kTimeoutText;
    else if (out.error.connect) reason = kConnectText;
    else reason = out.error.text;
    latest = EgressResult{0, latency, reason};
  }
  if (!attempted) return EgressResult{0, elapsed_ms(), std::nullopt};
  return latest;
}

}  // namespace zorv::api
