#pragma once
// The cached client configuration that the control plane pushes, and the
// files in the per-user data directory (base/paths.h finds it).
#include <cstdint>
#include <filesystem>
#include <mutex>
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

// The client configuration the control plane pushes, kept in memory and in
// "clientcfg.json". One per application, built by the composition root and
// handed to the control-plane client and to every reader of a setting; a new
// one reads the file afresh, as a new process does.
class ClientConfig {
 public:
  ClientConfig() = default;
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  // A copy of the cached configuration; while none is cached, every call
  // reads "clientcfg.json" again.
  std::optional<Json> get() const;

  // Replaces the cached configuration and "clientcfg.json" (compact, keys in
  // byte order). Only `persist_client_config_response` decides when.
  void store(const Json& cfg);

  // Integer setting: counts only when written as an integer above 0; then
  // capped by [lo, hi]. Anything else gives `def`.
  int64_t bounded_int(std::string_view key, int64_t def, int64_t lo, int64_t hi) const;

  // Connect time-out in ms ("api_connect_timeout_ms": 1000..6000, default 5000).
  int64_t connect_timeout_ms() const;
  // Sticky lifetime in hours ("entry_sticky_hours": at most 168, default 24).
  int64_t sticky_hours() const;
  // Re-probe interval in minutes ("entry_reprobe_minutes": at most 120, default 10).
  int64_t reprobe_minutes() const;

  // String array member: each string trimmed of white space and trailing "/",
  // kept when something is left; other elements skipped; order and duplicates stay.
  std::vector<std::string> string_list(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  mutable std::optional<Json> cached_;  // CLIENT_CFG
};

}  // namespace zorv::api
