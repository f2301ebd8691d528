#pragma once
// The plug-in commands ("plugin:<plugin>|<command>") that need no display:
// events, the process exit, the app's identity and the updater. They talk to
// the desktop through the Shell port only, so the headless runner offers them
// too. The window's own plug-in commands are in plugins_gtk.h; the grants of
// all of them in acl.h.
#include "dispatch/dispatcher.h"
#include "shell/manifest.h"

namespace zorv::shell {

// `manifest` (its identity and updater settings) must outlive the table.
void register_portable_plugins(dispatch::CommandTable& table, const Manifest& manifest);

}  // namespace zorv::shell
