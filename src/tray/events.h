#pragma once
// Tray choices become commands for the page ("tray-command"); the page acts
// and pushes the resulting state back with "cmd_update_tray", after which the
// menu and tooltip are rebuilt from the stored state.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/shell.h"
#include "tray/state.h"
#include "base/error.h"

namespace zorv::tray {

struct TrayCommand {
  std::string action;
  std::optional<std::string> value;
  bool operator==(const TrayCommand&) const = default;
};
// {"action":…,"value":…}; "value" is left out when there is none.
std::string write(const TrayCommand& c);

// What a chosen item id asks of the page, judged against `state`; none for
// unknown ids and for line positions outside the lists.
std::optional<TrayCommand> resolve_command(const TrayState& state, std::string_view id);

// A native menu made by a tray icon, handed back to it to be shown.
class NativeMenu {
 public:
  virtual ~NativeMenu() = default;
};

// The tray icon "main-tray" as the window layer keeps it. Calls may come from
// any thread; the implementation carries them to the window system's thread.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<std::unique_ptr<NativeMenu>, std::string> build_menu(const std::vector<Item>& items) = 0;
  virtual Status<std::string> set_menu(std::unique_ptr<NativeMenu> menu) = 0;
  virtual Status<std::string> set_tooltip(const std::string& text) = 0;
};

// The tray as the application keeps it: the state the page pushed last (only a
// push replaces it, always whole) and the icon "main-tray" that shows it. One
// per application, built by the composition root; tests build their own.
class Tray {
 public:
  Tray();

  TrayState current_state() const;
  // Runs `fn` on the stored state under its lock; `fn` must not call the shell.
  void with_state(const std::function<void(const TrayState&)>& fn) const;
  // Stores `next` unless it equals the stored state; true when it was stored.
  bool replace_state(TrayState next);
  // The model and the tooltip of the stored state; each takes the lock only
  // for the copy, never across a call into the window system.
  std::vector<Item> current_menu_spec() const;
  std::string initial_tooltip() const;

  // The icon registered under "main-tray", if any; the window layer registers
  // it when it creates the icon (null removes it).
  void register_icon(std::shared_ptr<TrayIcon> icon);
  std::shared_ptr<TrayIcon> find_icon() const;

  // Rebuilds menu and tooltip of "main-tray" from the stored state; a missing
  // icon makes it a no-op; failures are logged, never returned.
  void rebuild();

  // A chosen item other than "show", "quit" and "noop": sends the command, if
  // any, to the page, then rebuilds the menu in a background task.
  void handle_menu_event(dispatch::Shell& shell, std::string_view id);

  // The menu handler of the tray icon: "show" shows the main window, "quit"
  // exits with code 0, "noop" does nothing, every other id goes to
  // handle_menu_event.
  void on_menu_choice(dispatch::Shell& shell, std::string_view id);

 private:
  struct Inner;
  // Shared with the background rebuilds, which may outlive a choice's caller.
  std::shared_ptr<Inner> inner_;
};

}  // namespace zorv::tray
