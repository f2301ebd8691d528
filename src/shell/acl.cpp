#include "shell/acl.h"

#include <algorithm>
#include <array>
#include <vector>

namespace zorv::shell {

namespace {

// The table keeps views of its names: the granted names live as long as the process.
const std::vector<std::string>& granted() {
  static const std::vector<std::string>* list = [] {
    auto* out = new std::vector<std::string>();
    std::vector<std::string>& v = *out;
    auto add = [&](std::string_view plugin, std::initializer_list<std::string_view> cmds) {
      for (auto c : cmds) v.push_back("plugin:" + std::string(plugin) + "|" + std::string(c));
    };
    // app: the default set grants seven commands, the framework-version query among them.
    add("app",
        {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"});
    add("dialog", {"message", "open", "save"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"append",
                 "create_default",
                 "get",
                 "insert",
                 "is_checked",
                 "is_enabled",
                 "items",
                 "new",
                 "popup",
                 "prepend",
                 "remove",
                 "remove_at",
                 "set_accelerator",
                 "set_as_app_menu",
                 "set_as_help_menu_for_nsapp",
                 "set_as_window_menu",
                 "set_as_windows_menu_for_nsapp",
                 "set_checked",
                 "set_enabled",
                 "set_icon",
                 "set_text",
                 "text"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
    add("process", {"exit", "restart"});
    add("resources", {"close"});
    add("shell", {"open"});
    add("store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
                  "save", "set", "values"});
    add("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                 "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
    add("updater", {"check", "download", "download_and_install", "install"});
    add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("window", {"available_monitors",
                   "current_monitor",
                   "cursor_position",
                   "get_all_windows",
                   "inner_position",
                   "inner_size",
                   "internal_toggle_maximize",
                   "is_always_on_top",
                   "is_closable",
                   "is_decorated",
                   "is_enabled",
                   "is_focused",
                   "is_fullscreen",
                   "is_maximizable",
                   "is_maximized",
                   "is_minimizable",
                   "is_minimized",
                   "is_resizable",
                   "is_visible",
                   "monitor_from_point",
                   "outer_position",
                   "outer_size",
                   "primary_monitor",
                   "scale_factor",
                   "theme",
                   "title"});
    std::sort(v.begin(), v.end());
    return out;
  }();
  return *list;
}

constexpr std::string_view kOpenScope = "https://**";

}  // namespace

void grant_plugin_commands(dispatch::CommandTable& table) {
  for (const auto& name : granted()) {
    dispatch::CommandEntry row;
    row.name = name;
    row.grant = dispatch::Grant::MainWindow;
    if (name == "plugin:shell|open") row.scope_url_glob = kOpenScope;
    table.add(std::move(row));
  }
}

size_t granted_command_count(const dispatch::CommandTable& table) {
  size_t n = 0;
  for (const auto* row : table.rows())
    if (row->grant != dispatch::Grant::None) ++n;
  return n;
}

bool glob_match(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p.substr(0, 2) == "**") {
    for (size_t i = 0; i <= t.size(); ++i)
      if (glob_match(p.substr(2), t.substr(i))) return true;
    return false;
  }
  if (p.front() == '*') {
    for (size_t i = 0; i <= t.size(); ++i) {
      if (glob_match(p.substr(1), t.substr(i))) return true;
      if (i < t.size() && t[i] == '/') break;
    }
    return false;
  }
  if (t.empty() || p.front() != t.front()) return false;
  return glob_match(p.substr(1), t.substr(1));
}

AclDecision check_plugin_command(const dispatch::CommandTable& table, std::string_view command,
                                 const CallOrigin& origin) {
  AclDecision d;
  if (!dispatch::is_plugin_command(command)) {
    d.allowed = true;
    return d;
  }
  const dispatch::CommandEntry* row = table.find(command);
  bool listed = row && row->grant == dispatch::Grant::MainWindow;
  // Every grant is for the local page in the window "main" only.
  d.allowed = listed && origin.local && glob_match("main", origin.window_label);
  if (d.allowed && !row->scope_url_glob.empty()) d.scope_url_glob = std::string(row->scope_url_glob);
  return d;
}

std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace zorv::shell
