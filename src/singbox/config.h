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
#include <vector>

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

// An address of the user's own machine, as a line's "server" or
// "override_address" may name it: loopback (127/8, ::1, "localhost" and its
// subdomains), unspecified (0/8, ::) or link-local (169.254/16, fe80::/10),
// also in IPv4-mapped form; none for any other address or name.
enum class LocalAddress { Loopback, Unspecified, LinkLocal };
std::optional<LocalAddress> local_address(std::string_view host);

// Takes the lines that point at the user's own machine out of the
// configuration (loopback ones stay when `allow_loopback`, as the loopback
// deployment of the tests and the demo has it), with whatever leans on them:
// lines dialled through them, groups left empty, rules and the final choice
// naming them, group members and defaults. A hostile operator could otherwise
// deliver chosen names to local-only services. Answers one reason per line set
// aside, in outbound order.
std::vector<std::string> set_aside_local_lines(Json& config, bool allow_loopback);

// `log_path` is where the core writes its own log; `controller_secret` is
// the one the controller then asks of every caller. Refuses rules nested
// deeper than the core may run; sets aside the lines that point at the user's
// own machine (the deployment's "allow_loopback_lines" keeps loopback ones),
// each reason logged and, when `set_aside` is given, handed back. A
// subscription without a route gets one, for the desktop's fixed rules.
Result<std::string> simplify_config(std::string_view config_text, uint16_t listen_port, uint16_t controller_port,
                                    const std::optional<std::filesystem::path>& ruleset_dir,
                                    const std::string& log_path, std::string_view controller_secret,
                                    std::vector<std::string>* set_aside = nullptr);

// A fresh random controller secret (64 hex digits).
std::string new_controller_secret();

// Writes "singbox.config.json" into `dir` (created 0700), replacing it
// atomically with mode 0600: it holds every line's credentials.
Result<std::filesystem::path> write_config_in(const std::filesystem::path& dir, std::string_view bytes);
// The same in the application's local data directory.
Result<std::filesystem::path> write_config(std::string_view bytes);

}  // namespace zorv::singbox
