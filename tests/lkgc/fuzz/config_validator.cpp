// Fuzzes the configuration validator and the runtime assembly that follows it
// in the refresh: a configuration with at least one line or a non-empty
// error, an assembled text that parses again, and never a crash.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lkgc/runtime.h"
#include "lkgc/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = lkgc::validate_config_json(text);
  if (r.ok()) {
    if (r.value().node_tags.empty()) std::abort();
  } else if (r.error().to_string().empty()) {
    std::abort();
  }
  auto assembled = lkgc::assemble(text, lkgc::ClientRuntimeConfig::system_proxy(2080, 9090));
  if (assembled.ok()) {
    auto back = nlohmann::json::parse(assembled.value(), nullptr, false);
    if (back.is_discarded() || back["inbounds"].size() != 1) std::abort();
  } else if (assembled.error().to_string().empty()) {
    std::abort();
  }
  return 0;
}
