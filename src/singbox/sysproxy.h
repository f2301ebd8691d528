#pragma once
// The desktop's proxy settings, through the `gsettings` tool in the GNOME proxy
// schemas. The only place that touches them.
//
// Crash safety: before the first switch on, the user's own values of every key
// the switch writes are kept in a private file beside the crash marker; the
// file stays until a switch off has put them back and the desktop reads back
// exactly those values. A kill at any point of a switch on or off therefore
// leaves the kept values on disk, and `repair_system_proxy` of the next start
// finishes the job from them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zorv::singbox {

struct GsettingsCommand {
  std::string schema, key, value;
};
// The commands that switch the proxy on (pointing at `port`) or off, in order.
std::vector<GsettingsCommand> system_proxy_commands(bool enable, uint16_t port);

// On: keeps the user's values (unless some are kept already), then host, port
// and ignore-hosts, then mode "manual"; a switch on whose user values cannot
// be kept changes nothing and fails. Off: the kept values written back, mode
// first (so that the desktop leaves the dead port at once), and forgotten once
// they read back; mode "none" when nothing was kept.
// The port is the engine's listen port, or 2080 when it is 0. Without a runnable
// `gsettings` nothing is changed and nothing is reported. Every command is
// tried; the error names all failures. A mode that does not read back as the
// one just written (a backend that silently drops writes) is a failure too.
Status<> set_system_proxy(bool enable, uint16_t listen_port);

// After an end that was not ours to see (a crash, a kill, a stop with no core
// of this process): finishes an interrupted switch on or off. With kept values,
// and the desktop holding only the user's values and ours (for any of
// `ports` or the kept ones), the user's come back; a key the user has set to
// something else since makes the whole desktop theirs, and the kept values are
// only forgotten. With nothing kept, a desktop pointing at one of `ports` gets
// mode "none". Fails (and keeps the kept values) when the desktop cannot be
// read or does not read back as intended.
Status<> repair_system_proxy(const std::vector<uint16_t>& ports);

// The desktop's proxy is on and points at our inbound on `port`.
bool system_proxy_points_at(uint16_t port);
// The inbound port recorded with the kept user settings, when some are kept.
std::optional<uint16_t> kept_system_proxy_port();
void forget_kept_system_proxy();

}  // namespace zorv::singbox
