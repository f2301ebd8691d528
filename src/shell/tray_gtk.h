#pragma once
// The tray on the desktop: GTK 3 menus shown through an Ayatana AppIndicator
// (StatusNotifierItem), whose library is loaded at run time so that a desktop
// without it still runs the app, only without a tray icon.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/shell.h"
#include "tray/events.h"
#include "tray/state.h"
#include "base/error.h"

namespace zorv::shell {

// The GTK label for a menu text: "&&" is a literal ampersand, a single "&"
// marks the mnemonic (GTK's "_"), and an underscore stays an underscore.
std::string gtk_mnemonic_label(std::string_view menu_text);

// A new GtkMenu (floating reference) for the model; choosing an item calls
// tray.on_menu_choice(shell, id). `shell` and `tray` must outlive the menu.
GtkWidget* build_gtk_menu(const std::vector<tray::Item>& items, dispatch::Shell& shell, tray::Tray& tray);

// The tray icon "main-tray" as the shell holds it.
class TrayIndicator {
 public:
  virtual ~TrayIndicator() = default;
  // Whether the icon is on screen now: registered with a StatusNotifier host,
  // or shown by an XEmbed tray (the indicator library's fall-back). Call on
  // the main thread.
  virtual bool shown() const = 0;
  // The indicator library's object behind the icon (its menu, title and icon
  // path are read back through the library).
  virtual GObject* object() const = 0;
};

// Creates the tray icon "main-tray" with the menu and tooltip of the state
// stored in `tray` and registers it there for later rebuilds. Without an
// indicator library it logs once and returns null: the app runs on without a
// tray.
std::shared_ptr<TrayIndicator> create_tray_icon(dispatch::Shell& shell, tray::Tray& tray, GdkPixbuf* icon);

// Maps the indicator library ahead of create_tray_icon, from any thread: its
// loading (the library, its menu libraries, their relocations) then happens
// away from the main thread, which finds it loaded. Does nothing without one.
void preload_indicator_library();

// Whether an XEmbed tray is on the X display (tray_xembed_gtk.cpp, which keeps
// Xlib's macros out of every other file).
bool xembed_tray_present();

}  // namespace zorv::shell
