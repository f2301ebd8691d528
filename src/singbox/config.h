#pragma once
// The subscription's core configuration, rewritten for the desktop: our own
// local inbound, DNS, log and cache settings, the controller on the chosen
// port, shipped rule sets instead of downloads, and the desktop route rules.
// Everything else passes through. Objects come out with their members in byte
// order (the generic-document rule), pretty-printed, no final line break.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zorv::singbox {

inline constexpr const char* kConfigFileName = "singbox.config.json";

void set_clash_api_port(Json& config, uint16_t controller_port);
// Locks the controller to this start: `secret` in place of the subscription's
// own, and the app's page as the only origin (a subscription's "*" must not
// open it to every page).
void lock_clash_api(Json& config, std::string_view secret);
void force_singbox_log_to_file(Json& config, const std::string& log_path);

// `log_path` is where the core writes its own log; `controller_secret` is
// the one the controller then asks of every caller.
Result<std::string> simplify_config(std::string_view config_text, uint16_t listen_port, uint16_t controller_port,
                                    const std::optional<std::filesystem::path>& ruleset_dir,
                                    const std::string& log_path, std::string_view controller_secret);

// A fresh random controller secret (64 hex digits).
std::string new_controller_secret();

// Writes "singbox.config.json" into `dir` (created 0700), replacing it
// atomically with mode 0600: it holds every line's credentials.
Result<std::filesystem::path> write_config_in(const std::filesystem::path& dir, std::string_view bytes);
// The same in the application's local data directory.
Result<std::filesystem::path> write_config(std::string_view bytes);

}  // namespace zorv::singbox
