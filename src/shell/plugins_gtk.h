#pragma once
// The plug-in commands that need the window: its state and size, opening a
// web address in the desktop browser, the restart. Rows of the one command
// table like every other command; the grants are in acl.h, the display-free
// plug-in commands in plugins.h.
#include "dispatch/dispatcher.h"
#include "shell/shell_gtk.h"

namespace zorv::shell {

// `shell` must outlive the table; it is asked only when a command runs.
void register_window_plugins(dispatch::CommandTable& table, GtkShell* shell);

}  // namespace zorv::shell
