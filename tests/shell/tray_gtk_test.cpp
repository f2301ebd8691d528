// The real GTK menu built from a state, chosen item by item as a user would,
// and the real indicator library on a session bus without a tray host.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "shell/tray_gtk.h"
#include "tray/events.h"

using namespace zorv;
using namespace zorv::tray;
using namespace zorv::shell;
using tray_test::FakeShell;

namespace {

// The tray of this test program, as the application keeps one.
tray::Tray& the_tray() {
  static tray::Tray* t = new tray::Tray();
  return *t;
}

class GtkTray : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The icon image goes to a private runtime directory, not the home.
    static char dir[] = "/tmp/tray-gtk-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    ASSERT_TRUE(g_main_context_acquire(nullptr));
  }
};

std::vector<GtkWidget*> children_of(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// The text a user sees on an item.
std::string shown(GtkWidget* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

GtkWidget* find(GtkWidget* menu, const std::string& text) {
  for (GtkWidget* w : children_of(menu)) {
    if (shown(w) == text) return w;
    if (GTK_IS_MENU_ITEM(w))
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)))
        if (GtkWidget* found = find(sub, text)) return found;
  }
  return nullptr;
}

template <typename Pred>
bool spin_until(Pred done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

TrayState rich_state() {
  TrayState s;
  s.logged_in = true;
  s.tun_supported = true;
  s.global_mode = true;
  s.close_action = "minimize";
  s.selected_tag = "jp";
  s.scenes = {{"auto", "自动"}};
  for (int i = 0; i < 26; ++i)
    s.nodes.push_back({i == 1 ? "jp" : "n" + std::to_string(i), "Line_" + std::to_string(i)});
  s.nodes[0].label = "R&D";
  return s;
}

}  // namespace

TEST_F(GtkTray, MenuMirrorsTheModel) {
  FakeShell shell;
  TrayState s = rich_state();
  GtkWidget* menu = g_object_ref_sink(build_gtk_menu(menu_spec(s), shell, the_tray()));
  auto top = children_of(menu);
  ASSERT_EQ(top.size(), 10u);  // show, ---, toggle, line, mode, method, ---, close, ---, quit
  EXPECT_EQ(shown(top[0]), "显示 ZorvVpn");
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(top[1]));
  EXPECT_EQ(shown(top[2]), "立即连接");
  EXPECT_EQ(shown(top[3]), "当前线路");
  EXPECT_EQ(shown(top[9]), "退出");

  auto line = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top[3])));
  ASSERT_EQ(line.size(), 1u + 1 + 25 + 1 + 1 + 1);
  // The model's doubled ampersand is one ampersand on screen; underscores stay.
  EXPECT_EQ(shown(line[2]), "R&D");
  EXPECT_EQ(shown(line[3]), "Line_1");
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(line[3])));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(line[2])));
  EXPECT_EQ(shown(line[27]), "更多线路请在主窗口选择…");
  EXPECT_FALSE(GTK_IS_CHECK_MENU_ITEM(line[27]));

  GtkWidget* global = find(menu, "全局模式");
  ASSERT_NE(global, nullptr);
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(global)));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(find(menu, "最小化到托盘"))));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(find(menu, "每次询问"))));

  s.busy = s.connected = true;
  GtkWidget* locked = g_object_ref_sink(build_gtk_menu(menu_spec(s), shell, the_tray()));
  EXPECT_FALSE(gtk_widget_get_sensitive(find(locked, "处理中…")));
  EXPECT_FALSE(gtk_widget_get_sensitive(find(locked, "系统代理")));
  EXPECT_FALSE(gtk_widget_get_sensitive(find(locked, "已连接 — 请先断开才能切换")));
  gtk_widget_destroy(locked);
  g_object_unref(locked);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  EXPECT_TRUE(shell.emitted().empty());  // building chose nothing
}

TEST_F(GtkTray, ChoosingItemsReachesThePageAndTheShell) {
  FakeShell shell;
  TrayState s = rich_state();
  s.connected = true;
  the_tray().replace_state(s);
  GtkWidget* menu = g_object_ref_sink(build_gtk_menu(menu_spec(s), shell, the_tray()));

  gtk_menu_item_activate(GTK_MENU_ITEM(find(menu, "断开连接")));
  gtk_menu_item_activate(GTK_MENU_ITEM(find(menu, "R&D")));
  gtk_menu_item_activate(GTK_MENU_ITEM(find(menu, "智能分流")));
  gtk_menu_item_activate(GTK_MENU_ITEM(find(menu, "直接退出")));
  gtk_menu_item_activate(GTK_MENU_ITEM(find(menu, "刷新线路列表")));
  EXPECT_EQ(shell.emitted(), (std::vector<std::string>{
                                 R"(tray-command {"action":"toggle","value":"disconnect"})",
                                 R"(tray-command {"action":"select-node","value":"n0"})",
                                 R"(tray-command {"action":"set-mode","value":"rule"})",
                                 R"(tray-command {"action":"set-close","value":"exit"})",
                                 R"(tray-command {"action":"refresh-nodes"})",
                             }));

  gtk_menu_item_activate(GTK_MENU_ITEM(find(menu, "显示 ZorvVpn")));
  gtk_menu_item_activate(GTK_MENU_ITEM(find(menu, "更多线路请在主窗口选择…")));
  gtk_menu_item_activate(GTK_MENU_ITEM(find(menu, "已连接 — 请先断开才能切换")));
  EXPECT_EQ(shell.shows.load(), 2);
  gtk_menu_item_activate(GTK_MENU_ITEM(find(menu, "退出")));
  EXPECT_EQ(shell.exits, std::vector<int>{0});
  EXPECT_EQ(shell.emitted().size(), 5u);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

// Without a StatusNotifier host the indicator still takes the menu; later
// pushes replace it and set the title that hosts show as the tooltip.
TEST_F(GtkTray, IndicatorKeepsTheMenuWithoutAHost) {
  void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(lib, nullptr) << "the app loads the library itself";
  FakeShell shell;
  TrayState s;
  s.tooltip = " 未连接 ";
  the_tray().replace_state(s);
  GdkPixbuf* px = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(px, 0x3050ffff);
  auto indicator = create_tray_icon(shell, the_tray(), px);
  ASSERT_NE(indicator, nullptr);
  g_object_unref(px);
  ASSERT_NE(the_tray().find_icon(), nullptr);

  lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  using GetMenu = GtkMenu* (*)(void*);
  using GetTitle = const char* (*)(void*);
  using GetIconPath = const char* (*)(void*);
  auto get_menu = reinterpret_cast<GetMenu>(dlsym(lib, "app_indicator_get_menu"));
  auto get_title = reinterpret_cast<GetTitle>(dlsym(lib, "app_indicator_get_title"));
  auto get_path = reinterpret_cast<GetIconPath>(dlsym(lib, "app_indicator_get_icon_theme_path"));
  ASSERT_TRUE(get_menu && get_title && get_path);

  void* ind = indicator->object();
  ASSERT_NE(ind, nullptr);
  // The first menu and tooltip come from the state stored before the icon.
  EXPECT_STREQ(get_title(ind), "未连接");
  ASSERT_NE(get_menu(ind), nullptr);
  auto items = children_of(GTK_WIDGET(get_menu(ind)));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(shown(items[0]), "显示 ZorvVpn");
  ASSERT_NE(get_path(ind), nullptr);
  EXPECT_TRUE(g_file_test((std::string(get_path(ind)) + "/zorvvpn-tray.png").c_str(), G_FILE_TEST_EXISTS));

  // A push replaces menu and tooltip once the loop has carried them out.
  s.logged_in = true;
  s.tooltip = "";
  the_tray().replace_state(s);
  the_tray().rebuild();
  ASSERT_TRUE(spin_until([&] { return children_of(GTK_WIDGET(get_menu(ind))).size() > 3; }));
  ASSERT_TRUE(spin_until([&] { return std::string(get_title(ind)) == "ZorvVpn"; }));
  EXPECT_EQ(shown(children_of(GTK_WIDGET(get_menu(ind)))[2]), "立即连接");

  // A choice on the indicator's menu: the event, then a rebuild that puts the
  // check marks back as the stored state has them.
  GtkWidget* global = find(GTK_WIDGET(get_menu(ind)), "全局模式");
  ASSERT_NE(global, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(global));
  EXPECT_EQ(shell.emitted(), std::vector<std::string>{R"(tray-command {"action":"set-mode","value":"global"})"});
  ASSERT_TRUE(spin_until([&] {
    GtkWidget* g = find(GTK_WIDGET(get_menu(ind)), "全局模式");
    return g && g != global && !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(g));
  }));
  the_tray().register_icon(nullptr);
}
