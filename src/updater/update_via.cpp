#include "updater/update_via.h"

#include <algorithm>
#include <chrono>

#include "net/url.h"
#include "base/identity.h"
#include "base/log.h"
#include "base/text.h"
#include "updater/updater.h"

namespace zorv::updater {

namespace {

constexpr std::string_view kManifestPath = "/download/latest.json";
constexpr std::string_view kNoMirror = "没有可用的更新镜像";

// The serialised form of an absolute https URL, as the URL parser normalises
// it (lower-case host, default port dropped, dot segments resolved).
std::optional<std::string> normalised(const std::string& text) {
  auto p = net::url::parse_http(text);
  if (!p) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(text.find(':') + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  std::string userinfo;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = std::string(authority.substr(0, at + 1));
    authority = authority.substr(at + 1);
  }
  std::string port;
  auto close = authority.rfind(']');
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    std::string_view digits = authority.substr(colon + 1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    port = std::string(digits);
  }
  std::string out = p->scheme + "://" + userinfo + p->host;
  if (!port.empty() && port != (p->scheme == "https" ? "443" : "80")) out += ":" + port;
  out += p->path.empty() ? "/" : p->path;
  if (p->query) out += "?" + *p->query;
  return out;
}

}  // namespace

std::vector<std::string> mirror_endpoints(const std::vector<std::string>& bases) {
  std::vector<std::string> out;
  for (const auto& b : bases) {
    // Bases are trimmed as the start-up adjustment trims the download base.
    std::string t(text::trim_trailing_slashes(text::trim_ws(b)));
    if (!text::is_https(t)) continue;
    auto url = normalised(t + std::string(kManifestPath));
    if (!url) continue;
    if (std::find(out.begin(), out.end(), *url) == out.end()) out.push_back(*url);
  }
  return out;
}

Result<std::optional<std::string>, std::string> update_via(const std::vector<std::string>& bases,
                                                           const Json& updater_settings) {
  auto endpoints = mirror_endpoints(bases);
  if (endpoints.empty()) return fail(std::string(kNoMirror));
  std::vector<std::string> mirrors;
  for (const auto& ep : endpoints)
    if (ep.size() >= kManifestPath.size() &&
        ep.compare(ep.size() - kManifestPath.size(), kManifestPath.size(), kManifestPath) == 0)
      mirrors.push_back(ep.substr(0, ep.size() - kManifestPath.size()));

  Options opts;
  opts.endpoints = endpoints;
  opts.headers.emplace_back(std::string(identity::kIdentHeader), std::string(identity::kClientIdent));
  opts.timeout = std::chrono::milliseconds(identity::kUpdateCheckTimeoutMs);
  auto up = Updater::build(updater_settings, std::move(opts));
  if (!up) return fail(up.error());
  auto found = up->check();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::string>();
  Update update = **found;

  std::string announced = update.download_url;
  std::string file_name;
  if (auto p = net::url::parse_http(announced)) file_name = p->path.substr(p->path.rfind('/') + 1);
  std::vector<std::string> candidates{announced};
  if (!file_name.empty())
    for (const auto& m : mirrors) {
      std::string c = m + "/download/" + file_name;
      if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
    }
  std::string last_error;
  for (const auto& c : candidates) {
    if (!net::url::parse_http(c)) continue;
    update.download_url = c;
    auto done = up->download_and_install(update);
    if (done) return std::optional<std::string>(update.version);
    ZLOG_WARN(identity::kLogTarget, "更新镜像 {} 失败: {}", c, done.error());
    last_error = done.error();
  }
  return fail(last_error);
}

}  // namespace zorv::updater
