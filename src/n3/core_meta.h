#pragma once
// The file beside the generated core configuration that tells the core which
// configuration revision it runs and where it keeps its own line-statistics state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::api {
class ClientConfig;
}

namespace zorv::n3 {

// {"revision":…,"state":…}, compact.
std::string meta_json(std::string_view revision, std::string_view state);

// With upload on and a state path: writes `<config_path>.n3`; otherwise
// removes it. Never fails the caller (a failed write logs a warning).
void write_core_meta(const api::ClientConfig& config, const std::filesystem::path& config_path,
                     std::string_view config_text, const std::optional<std::filesystem::path>& state_path);

// The data directory joined with "n3-acc.json"; none without a data directory.
std::optional<std::filesystem::path> core_state_path();

}  // namespace zorv::n3
