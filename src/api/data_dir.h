#pragma once
// The per-user data directory ".zorvshield" under HOME, and the cached client
// configuration that the control plane pushes.
#include <filesystem>
#include <optional>

#include "util/json.h"

namespace zorv::api {

// HOME/.zorvshield; none when HOME is unset, empty or not valid UTF-8 (an
// empty HOME must never turn into a directory relative to the working dir).
std::optional<std::filesystem::path> bootstrap_dir();
std::optional<std::filesystem::path> client_cfg_path();

// Creates the data directory (0700) right before a write; failures are ignored
// by callers, which then fail to write and carry on.
bool ensure_data_dir();

// A copy of the cached client configuration; while none is cached, every call
// reads "clientcfg.json" again.
std::optional<Json> zorv_client_config();

// Replaces the cached configuration and "clientcfg.json" (compact, keys in
// byte order, replaced atomically so a crash cannot tear it).
void store_client_config(const Json& cfg);

}  // namespace zorv::api
