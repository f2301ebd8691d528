#pragma once
// What the control-plane client tells of every accepted subscription download,
// recorded into the revision store.
#include "api/local_core.h"

namespace zorv::n3 {

class Recorder final : public api::SubscriptionRecorder {
 public:
  void record(const std::string& config_text, const std::optional<std::string>& path_map,
              const std::optional<std::string>& line_roles) override;
};

}  // namespace zorv::n3
