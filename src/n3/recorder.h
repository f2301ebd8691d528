#pragma once
// What the control-plane client tells of every accepted subscription download,
// recorded into the revision store.
#include "api/local_core.h"
#include "base/clock.h"

namespace zorv::n3 {

class Recorder final : public api::SubscriptionRecorder {
 public:
  // Each record is stamped on `clock`, which must outlive the recorder.
  explicit Recorder(const Clock& clock) : clock_(clock) {}
  void record(const std::string& config_text, const std::optional<std::string>& path_map,
              const std::optional<std::string>& line_roles) override;

 private:
  const Clock& clock_;
};

}  // namespace zorv::n3
