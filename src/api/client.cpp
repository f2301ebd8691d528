#include "api/client.h"

#include "api/data_dir.h"
#include "api/install_id.h"
#include "base/identity.h"
#include "base/deploy.h"

namespace zorv::api {

std::vector<std::string> usable_roots(const std::vector<std::string>& table) {
  std::vector<std::string> out;
  for (const auto& pem : table)
    if (http::pem_usable(pem)) out.push_back(pem);
  return out;
}

namespace {
const std::vector<std::string>& roots() {
  static const std::vector<std::string> r = usable_roots(deploy::root_pems());  // ROOTS
  return r;
}
}  // namespace

http::ClientSettings panel_client_builder(const ClientConfig& config, const std::string& device_id) {
  http::ClientSettings s;
  const auto& r = roots();
  std::string ident(identity::kClientIdent);
  if (http::valid_header_value(ident)) s.default_headers.emplace_back("x-zorv-client", ident);
  s.default_headers.emplace_back("x-zorv-capabilities", kCapabilities);
  if (http::valid_header_value(device_id)) s.default_headers.emplace_back("x-zorv-device", device_id);
  s.total_timeout_ms = kPanelTotalTimeoutMs;
  s.max_body_bytes = kAnswerMaxBytes;
  s.connect_timeout_ms = static_cast<long>(config.connect_timeout_ms());
  s.extra_roots = r;
  return s;
}

std::optional<http::ClientSettings> panel_client_via_local(const LocalCore& core, const ClientConfig& config,
                                                           const std::string& device_id) {
  if (!core.core_connected()) return std::nullopt;
  uint16_t port = core.listen_port();
  if (port == 0) return std::nullopt;
  auto s = panel_client_builder(config, device_id);
  s.proxy = "http://127.0.0.1:" + std::to_string(port);
  return s;
}

Client::Client(const LocalCore& core, ClientConfig& config, ClientOptions options)
    : core_(core), config_(config), options_(options), bases_(core, install_id_, config, *options.clock) {}

void Client::record_download(const std::string& text, const std::optional<std::string>& path_map,
                             const std::optional<std::string>& line_roles) {
  if (options_.recorder) options_.recorder->record(text, path_map, line_roles);
}

}  // namespace zorv::api
