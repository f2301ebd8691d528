#include "shell/manifest.h"

#include <algorithm>
#include <cstdlib>

#include "base/deploy.h"
#include "base/identity.h"
#include "base/text.h"
#include "net/url.h"

namespace zorv::shell {

Manifest build_manifest() {
  Manifest m;
  Json updater = Json::object();
  updater["endpoints"] = deploy::get_strings("updater_endpoints");
  updater["pubkey"] = deploy::get_string("updater_pubkey");
  m.plugins["updater"] = updater;
  return m;
}

PackageInfo build_package_info() {
  PackageInfo p;
  updater::SemVer::parse(identity::kVersion, p.version);
  return p;
}

std::optional<std::string> apply_download_base_to_updater(Json& plugins, const std::optional<Json>& client_cfg) {
  std::optional<std::string> base;
  if (client_cfg && client_cfg->is_object()) {
    auto it = client_cfg->find("download_base");
    if (it != client_cfg->end() && it->is_string()) base = it->get<std::string>();
  }
  if (!plugins.is_object()) return std::nullopt;
  auto up = plugins.find("updater");
  if (up == plugins.end() || !up->is_object()) return std::nullopt;
  auto ep = up->find("endpoints");
  if (ep == up->end() || !ep->is_array()) return std::nullopt;

  std::vector<std::string> old_list;
  for (const auto& e : *ep)
    if (e.is_string()) old_list.push_back(e.get<std::string>());

  std::vector<std::string> fresh;
  if (base) {
    std::string_view b = text::trim_trailing_slashes(text::trim_ws(*base));
    bool qualifies = text::is_https(b) && !text::contains_ws(b) && net::url::is_https_with_host(b);
    if (qualifies) fresh.push_back(std::string(b) + "/download/latest.json");
  }
  for (const auto& e : old_list) {
    if (std::find(fresh.begin(), fresh.end(), e) == fresh.end()) fresh.push_back(e);
  }
  std::optional<std::string> line;
  if (fresh != old_list) {
    std::string l = "updater endpoints 按下发的 download_base 调整: [";
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (i) l += ", ";
      l += dump(Json(fresh[i]));
    }
    l += "]";
    line = l;
  }
  (*ep) = fresh;
  return line;
}

std::string csp_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return std::string(policy);
  std::string out;
  std::string_view rest = policy;
  bool found = false;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view directive = rest.substr(0, semi);
    std::string d(directive);
    std::string_view trimmed = text::trim_ws(directive);
    if (!found && (trimmed == "script-src" || trimmed.substr(0, 11) == "script-src ")) {
      found = true;
      for (const auto& h : hashes) d += " " + h;
    }
    out += d;
    if (semi == std::string_view::npos) break;
    out += ';';
    rest = rest.substr(semi + 1);
  }
  if (!found) {
    out += "; script-src";
    for (const auto& h : hashes) out += " " + h;
  }
  return out;
}

}  // namespace zorv::shell
