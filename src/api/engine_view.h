#pragma once
// What the control-plane client reads of the connection engine and hands to
// the line statistics. The engine and the statistics install their functions
// at start-up; until they do, no core is connected and nothing is recorded.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorv::api {

struct EngineView {
  // A core process is held, or the TUN flag is set.
  std::function<bool()> core_connected;
  // The core's local mixed inbound port; 0 while not connected.
  std::function<uint16_t()> listen_port;
  // Tags of the rule sets shipped with the application, sorted, no duplicates.
  std::function<std::vector<std::string>()> bundled_ruleset_tags;
};
EngineView& engine_view();

bool core_connected();
uint16_t listen_port();
std::vector<std::string> bundled_ruleset_tags();

// The line-statistics recorder for every accepted subscription download:
// configuration text exactly as downloaded, the "x-zorv-path-map" and
// "x-zorv-line-roles" header texts (absent when missing or not visible ASCII).
using SubscriptionRecorder = std::function<void(const std::string& config_text,
                                                const std::optional<std::string>& path_map,
                                                const std::optional<std::string>& line_roles)>;
void set_subscription_recorder(SubscriptionRecorder recorder);
void record_subscription(const std::string& config_text, const std::optional<std::string>& path_map,
                         const std::optional<std::string>& line_roles);

}  // namespace zorv::api
