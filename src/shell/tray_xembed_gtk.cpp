// Xlib's headers define macros (Status, None, Bool) that clash with the rest
// of the shell, so the one question asked of the X display lives here alone.
// The shell's own header comes first, before Xlib's macros exist.
#include "shell/tray_gtk.h"

#include <gdk/gdkx.h>

#include <string>

namespace zorv::shell {

// An XEmbed tray owns the selection "_NET_SYSTEM_TRAY_S<screen>" of the X
// display; without a StatusNotifier host the indicator library docks there.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
  Atom selection = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  return XGetSelectionOwner(x, selection) != None;
}

}  // namespace zorv::shell
