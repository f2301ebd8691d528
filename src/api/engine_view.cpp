#include "api/engine_view.h"

#include <mutex>

namespace zorv::api {

namespace {
std::mutex g_recorder_mu;
SubscriptionRecorder g_recorder;
}  // namespace

EngineView& engine_view() {
  static EngineView v;
  return v;
}

bool core_connected() {
  auto& v = engine_view();
  return v.core_connected ? v.core_connected() : false;
}

uint16_t listen_port() {
  auto& v = engine_view();
  return v.listen_port ? v.listen_port() : 0;
}

std::vector<std::string> bundled_ruleset_tags() {
  auto& v = engine_view();
  return v.bundled_ruleset_tags ? v.bundled_ruleset_tags() : std::vector<std::string>{};
}

void set_subscription_recorder(SubscriptionRecorder recorder) {
  std::lock_guard lk(g_recorder_mu);
  g_recorder = std::move(recorder);
}

void record_subscription(const std::string& config_text, const std::optional<std::string>& path_map,
                         const std::optional<std::string>& line_roles) {
  SubscriptionRecorder r;
  {
    std::lock_guard lk(g_recorder_mu);
    r = g_recorder;
  }
  if (r) r(config_text, path_map, line_roles);
}

}  // namespace zorv::api
