// Who may use the controller: the rules for its Host, Origin and secret, kept apart
// from the server so that each case can be tested on its own.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc {

// The origin of the app's own page (its web view serves the page from this scheme).
inline constexpr std::string_view kAppOrigin = "zorv://localhost";

// The origins that get CORS answers, from `access_control_allow_origin`. A wildcard or
// "null" would let any page (or any sandboxed frame) steer the proxy, so neither is
// honoured; with no other entry only the app's own page is allowed.
std::vector<std::string> controller_origins(const std::vector<std::string>& configured);

// A Host header naming the loopback interface: localhost, 127.0.0.0/8 or [::1], with
// an optional port. Anything else means a page reached us through a name it controls
// (DNS rebinding); a request without Host is refused as well.
bool controller_host_allowed(std::string_view host);

// Browsers send no Origin on simple GETs (images, frames, no-cors fetches, top-level
// navigations), which would let any page trigger delay tests and the like; they do mark
// such requests with Sec-Fetch-Site. A request without Origin passes only when it has no
// Sec-Fetch-Site (curl, the engine) or one saying the user started it ("none") or it
// came from the controller's own origin ("same-origin").
bool controller_fetch_site_allowed(const std::optional<std::string>& sec_fetch_site);

// Whether a request carries the secret: "Authorization: Bearer <secret>", or, without
// an Authorization header, a `token` query parameter (streams and websocket-style
// consumers cannot set headers). `authorization` is empty when the header is absent.
// Compares in constant time. An empty secret lets every request through.
bool controller_authorized(std::string_view secret, std::string_view authorization,
                           const std::optional<std::string>& token);

}  // namespace zc
