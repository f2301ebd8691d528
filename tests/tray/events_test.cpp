#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "dispatch/dispatcher.h"
#include "fakes.h"
#include "tray/events.h"

using namespace zorv;
using namespace zorv::tray;
using tray_test::FakeIcon;
using tray_test::FakeShell;

namespace {

// The tray of this test program, as the application keeps one.
tray::Tray& the_tray() {
  static tray::Tray* t = new tray::Tray();
  return *t;
}

TrayState lines_state() {
  TrayState s;
  s.logged_in = true;
  s.scenes = {{"auto", "自动"}, {"game", "游戏"}};
  s.nodes = {{"hk", "香港"}, {"jp", "日本"}, {"us", "美国"}};
  return s;
}

std::optional<std::string> resolved(const TrayState& s, std::string_view id) {
  auto c = resolve_command(s, id);
  if (!c) return std::nullopt;
  return write(*c);
}

const dispatch::CommandTable& table() {
  static const dispatch::CommandTable* t = [] {
    auto* t = new dispatch::CommandTable();
    commands::register_tray(*t, the_tray());
    return t;
  }();
  return *t;
}

dispatch::Reply call_update(const Json& args) {
  std::promise<dispatch::Reply> p;
  auto f = p.get_future();
  dispatch::Invocation inv;
  inv.name = "cmd_update_tray";
  inv.args = args;
  inv.resolve = [&p](dispatch::Reply r) { p.set_value(std::move(r)); };
  EXPECT_TRUE(table().dispatch(std::move(inv)));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return f.get();
}

}  // namespace

TEST(TrayCommands, ItemIdsMapToCommands) {
  TrayState s = lines_state();
  struct Case {
    const char* id;
    std::optional<std::string> json;
  };
  const std::vector<Case> cases = {
      {"toggle", R"({"action":"toggle","value":"connect"})"},
      {"refresh-nodes", R"({"action":"refresh-nodes"})"},
      {"mode:rule", R"({"action":"set-mode","value":"rule"})"},
      {"mode:global", R"({"action":"set-mode","value":"global"})"},
      {"method:sysproxy", R"({"action":"set-method","value":"sysproxy"})"},
      {"method:tun", R"({"action":"set-method","value":"tun"})"},
      {"close:ask", R"({"action":"set-close","value":"ask"})"},
      {"close:minimize", R"({"action":"set-close","value":"minimize"})"},
      {"close:exit", R"({"action":"set-close","value":"exit"})"},
      {"node:0", R"({"action":"select-node","value":"auto"})"},
      {"node:1", R"({"action":"select-node","value":"game"})"},
      {"node:2", R"({"action":"select-node","value":"hk"})"},
      {"node:4", R"({"action":"select-node","value":"us"})"},
      {"node:+1", R"({"action":"select-node","value":"game"})"},
      {"node:002", R"({"action":"select-node","value":"hk"})"},
      // Out of range, malformed or unknown: nothing.
      {"node:5", std::nullopt},
      {"node:18446744073709551615", std::nullopt},
      {"node:18446744073709551616", std::nullopt},
      {"node:", std::nullopt},
      {"node:+", std::nullopt},
      {"node:-1", std::nullopt},
      {"node:1a", std::nullopt},
      {"node: 1", std::nullopt},
      {"node:++1", std::nullopt},
      {"Toggle", std::nullopt},
      {"toggle ", std::nullopt},
      {"mode:Rule", std::nullopt},
      {"close:", std::nullopt},
      {"show", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(s, c.id), c.json) << c.id;

  s.connected = true;
  EXPECT_EQ(resolved(s, "toggle"), R"({"action":"toggle","value":"disconnect"})");
  // Positions resolve against the lists of the moment.
  s.scenes.clear();
  EXPECT_EQ(resolved(s, "node:0"), R"({"action":"select-node","value":"hk"})");
  EXPECT_EQ(resolved(s, "node:3"), std::nullopt);
}

TEST(TrayCommands, ChoicesEmitToThePageAndAlwaysRebuild) {
  auto icon = std::make_shared<FakeIcon>();
  the_tray().register_icon(icon);
  ASSERT_TRUE(the_tray().replace_state(lines_state()));
  FakeShell shell;

  the_tray().on_menu_choice(shell, "node:1");
  ASSERT_TRUE(icon->wait_tooltips(1));
  the_tray().on_menu_choice(shell, "node:5");  // nothing to send, still a rebuild
  ASSERT_TRUE(icon->wait_tooltips(2));
  the_tray().on_menu_choice(shell, "refresh-nodes");
  ASSERT_TRUE(icon->wait_tooltips(3));
  EXPECT_EQ(shell.emitted(), (std::vector<std::string>{R"(tray-command {"action":"select-node","value":"game"})",
                                                       R"(tray-command {"action":"refresh-nodes"})"}));
  EXPECT_EQ(icon->tooltips.back(), "ZorvVpn");
  EXPECT_EQ(icon->menu, menu_spec(lines_state()));

  // The shell's own items: no event and no rebuild.
  the_tray().on_menu_choice(shell, "show");
  the_tray().on_menu_choice(shell, "quit");
  the_tray().on_menu_choice(shell, "noop");
  EXPECT_EQ(shell.shows.load(), 1);
  EXPECT_EQ(shell.exits, std::vector<int>{0});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(icon->tooltip_count(), 3u);
  EXPECT_EQ(shell.emitted().size(), 2u);
  the_tray().register_icon(nullptr);
}

TEST(TrayCommands, UpdateStoresRebuildsAndSkipsEqualStates) {
  auto icon = std::make_shared<FakeIcon>();
  the_tray().register_icon(icon);
  Json state = {
      {"logged_in", true}, {"tooltip", "  已连接  "}, {"nodes", Json::array({{{"tag", "hk"}, {"label", "香港"}}})}};

  auto r = call_update({{"state", state}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(icon->tooltip_count(), 1u);  // the command's own rebuild has finished when it answers
  EXPECT_EQ(icon->tooltips.back(), "已连接");
  EXPECT_EQ(icon->menu, menu_spec(the_tray().current_state()));
  EXPECT_TRUE(the_tray().current_state().logged_in);

  // The same state again: answered, nothing rebuilt.
  r = call_update({{"state", state}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(icon->tooltip_count(), 1u);
  EXPECT_EQ(icon->builds, 1);

  // One label only, then the tooltip only: each rebuilds menu and tooltip.
  state["labels"] = {{"quit", "Quit"}};
  EXPECT_TRUE(call_update({{"state", state}}).ok);
  EXPECT_EQ(icon->tooltip_count(), 2u);
  EXPECT_EQ(icon->menu.back().text, "Quit");
  state["tooltip"] = "";
  EXPECT_TRUE(call_update({{"state", state}}).ok);
  EXPECT_EQ(icon->tooltip_count(), 3u);
  EXPECT_EQ(icon->tooltips.back(), "ZorvVpn");
  EXPECT_EQ(icon->builds, 3);
  the_tray().register_icon(nullptr);
}

TEST(TrayCommands, UnreadableStateFailsAndChangesNothing) {
  auto icon = std::make_shared<FakeIcon>();
  the_tray().register_icon(icon);
  ASSERT_TRUE(call_update({{"state", {{"logged_in", true}}}}).ok);
  const TrayState before = the_tray().current_state();
  struct Case {
    Json args;
    const char* error;
  };
  for (const Case& c : {
           Case{Json::object(),
                "invalid args `state` for command `cmd_update_tray`: command cmd_update_tray missing "
                "required key state"},
           Case{{{"state", {{"logged_in", false}, {"nodes", Json::array({{{"tag", "a"}}})}}}},
                "invalid args `state` for command `cmd_update_tray`: missing field `label`"},
           Case{{{"state", {{"busy", "false"}}}},
                "invalid args `state` for command `cmd_update_tray`: invalid type: string \"false\", expected a "
                "boolean"},
           Case{{{"state", nullptr}},
                "invalid args `state` for command `cmd_update_tray`: invalid type: null, expected struct TrayState"},
       }) {
    auto r = call_update(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, dump(Json(c.error)));
  }
  EXPECT_EQ(the_tray().current_state(), before);
  EXPECT_EQ(icon->tooltip_count(), 1u);
  the_tray().register_icon(nullptr);
}

TEST(TrayCommands, PushWithoutIconStoresTheStateOnly) {
  the_tray().register_icon(nullptr);
  Json state = {{"logged_in", true}, {"tooltip", "t"}};
  EXPECT_TRUE(call_update({{"state", state}}).ok);
  EXPECT_EQ(the_tray().initial_tooltip(), "t");
  EXPECT_EQ(the_tray().current_menu_spec()[2].id, "toggle");
  // The icon made later starts from the stored state.
  auto icon = std::make_shared<FakeIcon>();
  the_tray().register_icon(icon);
  the_tray().rebuild();
  EXPECT_EQ(icon->menu, menu_spec(the_tray().current_state()));
  EXPECT_EQ(icon->tooltips, std::vector<std::string>{"t"});
  the_tray().register_icon(nullptr);
}

TEST(TrayCommands, FailedMenuKeepsTheOldOneButTooltipIsStillSet) {
  auto icon = std::make_shared<FakeIcon>();
  the_tray().register_icon(icon);
  TrayState s;
  s.tooltip = "one";
  the_tray().replace_state(s);
  the_tray().rebuild();
  auto old_menu = icon->menu;
  ASSERT_FALSE(old_menu.empty());

  s.logged_in = true;
  s.tooltip = "two";
  the_tray().replace_state(s);
  icon->fail_build = true;
  the_tray().rebuild();
  EXPECT_EQ(icon->menu, old_menu);
  EXPECT_EQ(icon->tooltips.back(), "two");

  icon->fail_build = false;
  icon->fail_set = true;
  s.tooltip = "three";
  the_tray().replace_state(s);
  the_tray().rebuild();
  EXPECT_EQ(icon->menu, old_menu);
  EXPECT_EQ(icon->tooltips.back(), "three");
  the_tray().register_icon(nullptr);
}
