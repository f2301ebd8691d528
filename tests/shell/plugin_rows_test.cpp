// The plug-in commands are rows of the one command table: the window's grant
// in one column, the implementation in another. A grant nobody implements and
// an implementation nobody may call both show here.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/application.h"
#include "shell/plugins.h"
#include "shell/plugins_gtk.h"

using namespace zorv;

namespace {

// The whole table as the window has it; registering needs no display.
const dispatch::CommandTable& window_table() {
  static const dispatch::CommandTable* table = [] {
    auto* a = new app::Application();
    static const shell::Manifest* manifest = new shell::Manifest(shell::build_manifest());
    shell::register_portable_plugins(a->commands(), *manifest);
    shell::register_window_plugins(a->commands(), nullptr);
    return &a->commands();
  }();
  return *table;
}

}  // namespace

TEST(PluginRows, EveryImplementationIsGranted) {
  std::set<std::string> ungranted;
  for (const auto* row : window_table().rows())
    if (dispatch::is_plugin_command(row->name) && row->handler && row->grant == dispatch::Grant::None)
      ungranted.emplace(row->name);
  EXPECT_TRUE(ungranted.empty()) << "implemented but refused to the page: " << *ungranted.begin();
}

// Granted to the window but answered "not available on this platform". A new
// implementation, or a new grant, changes this list on purpose.
TEST(PluginRows, GrantsWithoutAnImplementationAreTheKnownOnes) {
  const std::set<std::string> want = {
      "plugin:app|register_listener",
      "plugin:app|remove_listener",
      "plugin:dialog|message",
      "plugin:dialog|open",
      "plugin:dialog|save",
      "plugin:image|from_bytes",
      "plugin:image|from_path",
      "plugin:image|new",
      "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|append",
      "plugin:menu|create_default",
      "plugin:menu|get",
      "plugin:menu|insert",
      "plugin:menu|is_checked",
      "plugin:menu|is_enabled",
      "plugin:menu|items",
      "plugin:menu|new",
      "plugin:menu|popup",
      "plugin:menu|prepend",
      "plugin:menu|remove",
      "plugin:menu|remove_at",
      "plugin:menu|set_accelerator",
      "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:menu|set_checked",
      "plugin:menu|set_enabled",
      "plugin:menu|set_icon",
      "plugin:menu|set_text",
      "plugin:menu|text",
      "plugin:path|basename",
      "plugin:path|dirname",
      "plugin:path|extname",
      "plugin:path|is_absolute",
      "plugin:path|join",
      "plugin:path|normalize",
      "plugin:path|resolve",
      "plugin:path|resolve_directory",
      "plugin:resources|close",
      "plugin:store|clear",
      "plugin:store|delete",
      "plugin:store|entries",
      "plugin:store|get",
      "plugin:store|get_store",
      "plugin:store|has",
      "plugin:store|keys",
      "plugin:store|length",
      "plugin:store|load",
      "plugin:store|reload",
      "plugin:store|reset",
      "plugin:store|save",
      "plugin:store|set",
      "plugin:store|values",
      "plugin:tray|get_by_id",
      "plugin:tray|new",
      "plugin:tray|remove_by_id",
      "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template",
      "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path",
      "plugin:tray|set_title",
      "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      "plugin:updater|download",
      "plugin:updater|install",
      "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      "plugin:window|available_monitors",
      "plugin:window|current_monitor",
      "plugin:window|cursor_position",
      "plugin:window|get_all_windows",
      "plugin:window|inner_position",
      "plugin:window|monitor_from_point",
      "plugin:window|outer_position",
      "plugin:window|primary_monitor",
  };
  std::set<std::string> got;
  for (const auto* row : window_table().rows())
    if (row->grant != dispatch::Grant::None && !row->handler) got.emplace(row->name);
  EXPECT_EQ(got, want);
}

// The grant and the implementation of one command are one row, and the
// bridge's scope for "shell|open" travels with its grant.
TEST(PluginRows, HalvesMeetInOneRow) {
  const auto* open = window_table().find("plugin:shell|open");
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->handler);
  EXPECT_EQ(open->grant, dispatch::Grant::MainWindow);
  EXPECT_EQ(open->scope_url_glob, "https://**");
  size_t n = 0;
  for (const auto* row : window_table().rows())
    if (row->name == "plugin:shell|open") ++n;
  EXPECT_EQ(n, 1u);
}
