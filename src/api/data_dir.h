#pragma once
// The cached client configuration that the control plane pushes, and the
// files in the per-user data directory (base/paths.h finds it).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/paths.h"

namespace zorv::api {

using paths::bootstrap_dir;
std::optional<std::filesystem::path> client_cfg_path();

// Creates the data directory (0700, it holds keys and tokens' derivatives)
// right before a write; callers ignore a failure and their write then fails.
bool ensure_data_dir();

// Replaces `name` in the data directory atomically (temporary file, flush,
// rename); false without a data directory or on any failure.
bool write_data_file(std::string_view name, std::string_view data);

// A copy of the cached client configuration; while none is cached, every call
// reads "clientcfg.json" again.
std::optional<Json> zorv_client_config();

// Replaces the cached configuration and "clientcfg.json" (compact, keys in
// byte order). Only `persist_client_config_response` decides when.
void store_client_config(const Json& cfg);

// Integer setting of the client configuration: counts only when written as an
// integer above 0; then capped by [lo, hi]. Anything else gives `def`.
int64_t cfg_bounded_int(std::string_view key, int64_t def, int64_t lo, int64_t hi);

// Connect time-out in ms ("api_connect_timeout_ms": 1000..6000, default 5000).
int64_t cfg_connect_timeout_ms();
// Sticky lifetime in hours ("entry_sticky_hours": at most 168, default 24).
int64_t cfg_sticky_hours();
// Re-probe interval in minutes ("entry_reprobe_minutes": at most 120, default 10).
int64_t cfg_reprobe_minutes();

// String array member: each string trimmed of white space and trailing "/",
// kept when something is left; other elements skipped; order and duplicates stay.
std::vector<std::string> cfg_string_list(std::string_view key);

namespace testing {
// Forgets the cached configuration (tests run several scenarios in one process).
void reset_client_config_cache();
}  // namespace testing

}  // namespace zorv::api
