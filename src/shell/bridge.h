#pragma once
// The command bridge between the page and the native side, transport part:
// the page POSTs to zorv://localhost/__zorv__/invoke/<command> with the JSON
// arguments as body and a per-process token only the top frame's injected
// script knows; answers come back as the response body (200 ok, 400 error).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/identity.h"
#include "base/json.h"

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

// What a command call shows of where it comes from, read off the request and
// the web view that made it; a header the request lacks is nullopt.
struct CallSource {
  bool our_view = false;                   // one of the shell's own web views
  std::optional<std::string_view> token;   // the kTokenHeader header
  std::optional<std::string_view> origin;  // the Origin header
  std::optional<std::string_view> page;    // the web view's current address
  std::optional<std::string_view> method;  // the HTTP method
};

// Whether a call may reach the commands: a POST from one of our web views
// showing our page, with this process's `token`, from no foreign origin.
// Only our page's top frame holds the token, and the view's current page must
// be ours, so a framed operator page can never reach the commands.
bool call_admitted(const CallSource& source, std::string_view token);

// The body a refused call is answered with (HTTP 403).
inline constexpr std::string_view kRefusedCallText = "command calls are accepted only from the app's own page";

// Reads up to `cap` bytes of a call's body into `buf`: the count read, 0 at
// the end, negative when the body cannot be read.
using ReadChunk = std::function<std::ptrdiff_t(char* buf, size_t cap)>;

// An admitted call's arguments from its body, read with `read`: a JSON
// object, an empty object for an empty body. The error is the text the page
// is answered: a body that cannot be read, one over kMaxBodyBytes (reading
// stops there), or one that is not a JSON object.
Result<Json> read_call_arguments(const ReadChunk& read);

}  // namespace zorv::shell
