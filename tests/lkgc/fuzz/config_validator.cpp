// Fuzzes the configuration validator: it returns a configuration with at
// least one line or a non-empty error, and never crashes.
#include <cstdlib>
#include <string_view>

#include "lkgc/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = lkgc::validate_config_json(text);
  if (r.ok()) {
    if (r.value().node_tags.empty()) std::abort();
  } else if (r.error().to_string().empty()) {
    std::abort();
  }
  return 0;
}
