#pragma once
// The crash marker "session.json": written when a start succeeds, removed when
// the core is stopped. One left behind means the app died while connected, and
// the first recovery of the next run puts the desktop's proxy back, if it still
// holds our values; the marker stays until the desktop reads back as intended.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::singbox {

class Engine;

inline constexpr const char* kMarkerFileName = "session.json";

struct SessionMarker {
  std::string mode;  // "proxy", or "tun" when TUN mode was on
  uint16_t port = 0;
  uint32_t pid = 0;
};
// {"mode":"proxy","port":2080,"pid":123}
std::string write_marker_json(const SessionMarker& m);
// Object with the three keys (others ignored) or an array of the three values.
std::optional<SessionMarker> read_marker_json(std::string_view text);
// "Some(SessionMarker { mode: \"proxy\", port: 2080, pid: 123 })" or "None".
std::string marker_debug(const std::optional<SessionMarker>& m);

void write_session_marker(bool tun, uint16_t listen_port, uint32_t core_pid);
void remove_session_marker();
// Once per process; a second caller waits for the first to finish. Nothing
// is cleared while `engine` holds a core.
void recover_after_unclean_exit(const Engine& engine);
// Puts the desktop back as the user had it (their kept settings, else mode
// "none") while it still holds our values for `port`.
void clear_stale_system_proxy(uint16_t port);
// The port of a marker left in the data directory, when it says "proxy".
std::optional<uint16_t> marker_port();

}  // namespace zorv::singbox
