#pragma once
// The command bridge between the page and the native side, transport part:
// the page POSTs to zorv://localhost/__zorv__/invoke/<command> with the JSON
// arguments as body and a per-process token only the top frame's injected
// script knows; answers come back as the response body (200 ok, 400 error).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/identity.h"

namespace zorv::shell {

inline constexpr std::string_view kScheme = "zorv";
inline constexpr std::string_view kOrigin = identity::kPageOrigin;
inline constexpr std::string_view kStartUrl = "zorv://localhost/";
inline constexpr std::string_view kInvokePrefix = "/__zorv__/invoke/";
inline constexpr std::string_view kTokenHeader = "x-zorv-token";
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

// The random token of this process (hex).
const std::string& bridge_token();

// The script injected into the top frame of our own page: defines
// window.__ZORV__ { invoke, listen } and the event entry point.
std::string bridge_user_script(std::string_view token);

// Command name from an invoke path, or nullopt when the path is not one.
std::optional<std::string> invoke_command_from_path(std::string_view path);

// JavaScript that delivers one event to the page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace zorv::shell
