#include "n3/recorder.h"

#include "n3/files.h"

namespace zorv::n3 {

void Recorder::record(const std::string& config_text, const std::optional<std::string>& path_map,
                      const std::optional<std::string>& line_roles) {
  record_subscription(clock_, config_text, path_map, line_roles);
}

}  // namespace zorv::n3
