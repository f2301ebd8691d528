#pragma once
// What the control-plane client reads of the connection engine, and where it
// hands every accepted subscription download. The composition root passes the
// engine in; tests pass a core of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv::api {

class LocalCore {
 public:
  virtual ~LocalCore() = default;
  // A core process is held, or the TUN flag is set.
  virtual bool core_connected() const = 0;
  // The core's local mixed inbound port; 0 while not connected.
  virtual uint16_t listen_port() const = 0;
  // Tags of the rule sets shipped with the application, sorted, no duplicates.
  virtual std::vector<std::string> bundled_ruleset_tags() const = 0;
};

// The line statistics: configuration text exactly as downloaded, the
// "x-zorv-path-map" and "x-zorv-line-roles" header texts (absent when missing
// or not visible ASCII).
class SubscriptionRecorder {
 public:
  virtual ~SubscriptionRecorder() = default;
  virtual void record(const std::string& config_text, const std::optional<std::string>& path_map,
                      const std::optional<std::string>& line_roles) = 0;
};

}  // namespace zorv::api
