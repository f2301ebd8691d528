#pragma once
// The desktop's proxy settings, through the `gsettings` tool in the GNOME proxy
// schemas. The only place that touches them.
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

// On: host, port and ignore-hosts, then mode "manual"; off: mode "none".
// Before switching on, the user's own values of those keys and the mode are
// kept in a private file beside the crash marker (unless one is kept already);
// switching off writes them back and forgets them, or sets mode "none" when
// nothing was kept.
// The port is the engine's listen port, or 2080 when it is 0. Without a runnable
// `gsettings` nothing is changed and nothing is reported. Every command is
// tried; the error names all failures. A mode that does not read back as the
// one just written (a backend that silently drops writes) is a failure too.
Status<> set_system_proxy(bool enable, uint16_t listen_port);

// The desktop's proxy is on and points at our inbound on `port`.
bool system_proxy_points_at(uint16_t port);
// The inbound port recorded with the kept user settings, when some are kept.
std::optional<uint16_t> kept_system_proxy_port();
void forget_kept_system_proxy();

}  // namespace zorv::singbox
