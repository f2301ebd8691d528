#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tray/events.h"
#include "tray/state.h"

using namespace zorv;
using namespace zorv::tray;

namespace {

// One line per item: "id|text" (normal), "[x] id|text" / "[ ] id|text" (check),
// "|off" when disabled, "---" for a separator, "> text" for a submenu with its
// children indented below.
void render(const std::vector<Item>& items, std::vector<std::string>& out, const std::string& indent) {
  for (const auto& it : items) {
    std::string off = it.enabled ? "" : "|off";
    switch (it.kind) {
      case Item::Kind::Separator:
        out.push_back(indent + "---");
        break;
      case Item::Kind::Normal:
        out.push_back(indent + it.id + "|" + it.text + off);
        break;
      case Item::Kind::Check:
        out.push_back(indent + (it.checked ? "[x] " : "[ ] ") + it.id + "|" + it.text + off);
        break;
      case Item::Kind::Submenu:
        out.push_back(indent + "> " + it.text + off);
        render(it.children, out, indent + "  ");
        break;
    }
  }
}
std::vector<std::string> render(const std::vector<Item>& items) {
  std::vector<std::string> out;
  render(items, out, "");
  return out;
}

using Lines = std::vector<std::string>;

const Lines kModeRule = {"> 代理模式", "  [x] mode:rule|智能分流", "  [ ] mode:global|全局模式"};
const Lines kCloseAsk = {"---",
                         "> 点关闭按钮时",
                         "  [x] close:ask|每次询问",
                         "  [ ] close:minimize|最小化到托盘",
                         "  [ ] close:exit|直接退出",
                         "---",
                         "quit|退出"};

Lines cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TrayState logged_in() {
  TrayState s;
  s.logged_in = true;
  return s;
}

std::vector<TrayNode> nodes(const std::string& prefix, int n) {
  std::vector<TrayNode> out;
  for (int i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), prefix + "-" + std::to_string(i)});
  return out;
}

struct MenuCase {
  const char* name;
  std::function<TrayState()> state;
  Lines expected;
};

}  // namespace

TEST(TrayModel, BeforeAnyPushShortMenuAndProductTooltip) {
  Tray tray;
  EXPECT_EQ(render(tray.current_menu_spec()), (Lines{"show|显示 ZorvVpn", "---", "quit|退出"}));
  EXPECT_EQ(tray.initial_tooltip(), "ZorvVpn");
}

TEST(TrayModel, MenuTable) {
  const std::vector<MenuCase> cases = {
      {"logged out ignores everything else",
       [] {
         TrayState s;
         s.connected = s.busy = s.tun_supported = true;
         s.scenes = nodes("s", 2);
         s.labels.show = "Show";
         s.labels.quit = "Quit & go";
         return s;
       },
       {"show|Show", "---", "quit|Quit && go"}},
      {"logged in, no lines, no tun: no line or method submenu", logged_in,
       cat({{"show|显示 ZorvVpn", "---", "toggle|立即连接"}, kModeRule, kCloseAsk})},
      {"connected: disconnect text",
       [] {
         auto s = logged_in();
         s.connected = true;
         return s;
       },
       cat({{"show|显示 ZorvVpn", "---", "toggle|断开连接"}, kModeRule, kCloseAsk})},
      {"busy and connected with tun: busy text, method locked",
       [] {
         auto s = logged_in();
         s.busy = s.connected = s.tun_supported = s.tun_mode = true;
         return s;
       },
       cat({{"show|显示 ZorvVpn", "---", "toggle|处理中…|off"},
            kModeRule,
            {"> 连接方式", "  [ ] method:sysproxy|系统代理|off", "  [x] method:tun|增强模式（虚拟网卡 TUN）|off",
             "  ---", "  noop|已连接 — 请先断开才能切换|off"},
            kCloseAsk})},
      {"busy only: method items disabled, no locked note",
       [] {
         auto s = logged_in();
         s.busy = s.tun_supported = true;
         return s;
       },
       cat({{"show|显示 ZorvVpn", "---", "toggle|处理中…|off"},
            kModeRule,
            {"> 连接方式", "  [x] method:sysproxy|系统代理|off", "  [ ] method:tun|增强模式（虚拟网卡 TUN）|off"},
            kCloseAsk})},
      {"idle with tun and global mode",
       [] {
         auto s = logged_in();
         s.tun_supported = s.global_mode = true;
         return s;
       },
       cat({{"show|显示 ZorvVpn", "---", "toggle|立即连接", "> 代理模式", "  [ ] mode:rule|智能分流",
             "  [x] mode:global|全局模式", "> 连接方式", "  [x] method:sysproxy|系统代理",
             "  [ ] method:tun|增强模式（虚拟网卡 TUN）"},
            kCloseAsk})},
      {"tun not supported hides the method submenu whatever tun_mode says",
       [] {
         auto s = logged_in();
         s.tun_mode = s.connected = true;
         return s;
       },
       cat({{"show|显示 ZorvVpn", "---", "toggle|断开连接"}, kModeRule, kCloseAsk})},
      {"scenes and nodes with a separator between, checked by tag",
       [] {
         auto s = logged_in();
         s.scenes = {{"auto", "自动"}, {"game", "游戏"}};
         s.nodes = {{"hk", "香港"}, {"game", "R&D"}};
         s.selected_tag = "game";
         return s;
       },
       cat({{"show|显示 ZorvVpn", "---", "toggle|立即连接", "> 当前线路", "  [ ] node:0|自动", "  [x] node:1|游戏",
             "  ---", "  [ ] node:2|香港", "  [x] node:3|R&&D", "  ---", "  refresh-nodes|刷新线路列表"},
            kModeRule,
            kCloseAsk})},
      {"scenes only: no separator between lists, none checked without a match",
       [] {
         auto s = logged_in();
         s.scenes = {{"a", "A"}};
         s.selected_tag = "zzz";
         return s;
       },
       cat({{"show|显示 ZorvVpn", "---", "toggle|立即连接", "> 当前线路", "  [ ] node:0|A", "  ---",
             "  refresh-nodes|刷新线路列表"},
            kModeRule,
            kCloseAsk})},
      {"own labels everywhere, each ampersand doubled",
       [] {
         auto s = logged_in();
         s.nodes = {{"auto", "N"}};
         s.tun_supported = s.connected = true;
         TrayLabels& l = s.labels;
         l.show = "S&";
         l.disconnect = "D&";
         l.line = "L&";
         l.refresh_nodes = "R&";
         l.mode = "M&";
         l.mode_rule = "MR&";
         l.mode_global = "MG&";
         l.method = "ME&";
         l.method_sysproxy = "MS&";
         l.method_tun = "MT&";
         l.method_locked = "ML&";
         l.close_behavior = "C&";
         l.close_ask = "CA&";
         l.close_minimize = "CM&";
         l.close_exit = "CE&";
         l.quit = "Q&&";
         return s;
       },
       {"show|S&&",
        "---",
        "toggle|D&&",
        "> L&&",
        "  [x] node:0|N",
        "  ---",
        "  refresh-nodes|R&&",
        "> M&&",
        "  [x] mode:rule|MR&&",
        "  [ ] mode:global|MG&&",
        "> ME&&",
        "  [x] method:sysproxy|MS&&|off",
        "  [ ] method:tun|MT&&|off",
        "  ---",
        "  noop|ML&&|off",
        "---",
        "> C&&",
        "  [x] close:ask|CA&&",
        "  [ ] close:minimize|CM&&",
        "  [ ] close:exit|CE&&",
        "---",
        "quit|Q&&&&"}},
  };
  for (const auto& c : cases) EXPECT_EQ(render(menu_spec(c.state())), c.expected) << c.name;
}

TEST(TrayModel, NodesBeyondTwentyFiveAreLeftToTheMainWindow) {
  auto s = logged_in();
  s.scenes = nodes("s", 3);
  s.nodes = nodes("n", 30);
  auto items = menu_spec(s);
  ASSERT_EQ(items[3].kind, Item::Kind::Submenu);
  const auto& line = items[3].children;
  // 3 scenes, separator, 25 nodes, the more item, separator, refresh.
  ASSERT_EQ(line.size(), 3u + 1 + 25 + 1 + 1 + 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(line[i].id, "node:" + std::to_string(i));
  for (int j = 0; j < 25; ++j) {
    EXPECT_EQ(line[4 + j].id, "node:" + std::to_string(3 + j));
    EXPECT_EQ(line[4 + j].text, "n-" + std::to_string(j));
  }
  EXPECT_EQ(line[29].kind, Item::Kind::Normal);
  EXPECT_EQ(line[29].id, "show");
  EXPECT_EQ(line[29].text, "更多线路请在主窗口选择…");

  s.nodes = nodes("n", 25);
  const auto& exact = menu_spec(s)[3].children;
  ASSERT_EQ(exact.size(), 3u + 1 + 25 + 1 + 1);
  for (const auto& it : exact) EXPECT_NE(it.text, "更多线路请在主窗口选择…");
}

TEST(TrayModel, CloseBehaviourCheckIsExactAndCaseSensitive) {
  struct Case {
    const char* action;
    bool ask, minimize, exit;
  };
  for (const Case& c :
       {Case{"exit", false, false, true}, Case{"minimize", false, true, false}, Case{"Exit", true, false, false},
        Case{"", true, false, false}, Case{"minimize ", true, false, false}, Case{"ask", true, false, false}}) {
    auto s = logged_in();
    s.close_action = c.action;
    auto items = menu_spec(s);
    const auto& close = items[items.size() - 3];
    ASSERT_EQ(close.kind, Item::Kind::Submenu) << c.action;
    EXPECT_EQ(close.children[0].checked, c.ask) << c.action;
    EXPECT_EQ(close.children[1].checked, c.minimize) << c.action;
    EXPECT_EQ(close.children[2].checked, c.exit) << c.action;
  }
}

TEST(TrayModel, EscapeDoublesOnlyAmpersands) {
  EXPECT_EQ(esc("R&D"), "R&&D");
  EXPECT_EQ(esc("&&"), "&&&&");
  EXPECT_EQ(esc("a_b %s {}"), "a_b %s {}");
  EXPECT_EQ(esc(""), "");
}

TEST(TrayModel, TooltipIsTrimmedOrTheProductName) {
  struct Case {
    const char* pushed;
    const char* shown;
  };
  for (const Case& c :
       {Case{"", "ZorvVpn"}, Case{" \t\r\n ", "ZorvVpn"}, Case{"\u3000\u00a0", "ZorvVpn"},
        Case{"  已连接 · 香港 \n", "已连接 · 香港"}, Case{"\u2003word\u3000", "word"}, Case{"a  b", "a  b"}}) {
    TrayState s;
    s.tooltip = c.pushed;
    EXPECT_EQ(tooltip_of(s), c.shown) << c.pushed;
  }
}

TEST(TrayRead, DefaultsForEveryMissingKey) {
  auto r = read_tray_state(Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, TrayState{});
  EXPECT_EQ(r->selected_tag, "auto");
  EXPECT_EQ(r->labels.method_tun, "增强模式（虚拟网卡 TUN）");

  auto only_quit = read_tray_state(Json::parse(R"({"labels":{"quit":"Quit"},"extra":1})"));
  ASSERT_TRUE(only_quit.ok()) << only_quit.error();
  TrayLabels want;
  want.quit = "Quit";
  EXPECT_EQ(only_quit->labels, want);
}

TEST(TrayRead, EveryFieldByKeyAndByPosition) {
  auto by_key = read_tray_state(Json::parse(R"({
    "logged_in":true,"connected":true,"busy":false,"global_mode":true,"tun_mode":false,"tun_supported":true,
    "close_action":"exit","selected_tag":"hk","scenes":[{"tag":"auto","label":"自动","x":0}],
    "nodes":[{"label":"香港","tag":"hk"}],"tooltip":" t ","labels":{"show":"S","busy":"B"}})"));
  ASSERT_TRUE(by_key.ok()) << by_key.error();
  TrayState want;
  want.logged_in = want.connected = want.global_mode = want.tun_supported = true;
  want.close_action = "exit";
  want.selected_tag = "hk";
  want.scenes = {{"auto", "自动"}};
  want.nodes = {{"hk", "香港"}};
  want.tooltip = " t ";
  want.labels.show = "S";
  want.labels.busy = "B";
  EXPECT_EQ(*by_key, want);

  auto by_pos = read_tray_state(Json::parse(
      R"([true,true,false,true,false,true,"exit","hk",[["auto","自动"]],[["hk","香港"]]," t ",["S","立即连接","断开连接","B"]])"));
  ASSERT_TRUE(by_pos.ok()) << by_pos.error();
  EXPECT_EQ(*by_pos, want);

  auto short_pos = read_tray_state(Json::parse("[true]"));
  ASSERT_TRUE(short_pos.ok());
  EXPECT_TRUE(short_pos->logged_in);
  EXPECT_EQ(short_pos->selected_tag, "auto");
}

TEST(TrayRead, BadValuesRejectTheWholeState) {
  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"nodes":[{"tag":"a"}]})", "missing field `label`"},
           Case{R"({"scenes":[{"label":"a"}]})", "missing field `tag`"},
           Case{R"({"busy":"true"})", "invalid type: string \"true\", expected a boolean"},
           Case{R"({"connected":null})", "invalid type: null, expected a boolean"},
           Case{R"({"tooltip":null})", "invalid type: null, expected a string"},
           Case{R"({"selected_tag":5})", "invalid type: integer `5`, expected a string"},
           Case{R"({"nodes":{}})", "invalid type: map, expected a sequence"},
           Case{R"({"nodes":[["a"]]})", "invalid length 1, expected struct TrayNode with 2 elements"},
           Case{R"({"nodes":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
           Case{R"({"nodes":[5]})", "invalid type: integer `5`, expected struct TrayNode"},
           Case{R"({"labels":{"quit":false}})", "invalid type: boolean `false`, expected a string"},
           Case{R"({"labels":"x"})", "invalid type: string \"x\", expected struct TrayLabels"},
           Case{R"("x")", "invalid type: string \"x\", expected struct TrayState"},
           Case{R"(null)", "invalid type: null, expected struct TrayState"},
           Case{R"([false,false,false,false,false,false,"","auto",[],[],"",{},1])",
                "invalid length 13, expected fewer elements in array"},
       }) {
    auto r = read_tray_state(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// Twelve fields, every one of them counts; inside the lists both tag and
// label count, and all nineteen labels do.
TEST(TrayRead, EqualityComparesEveryField) {
  using Mut = std::function<void(TrayState&)>;
  const std::vector<Mut> one_field = {
      [](TrayState& s) { s.logged_in = true; },      [](TrayState& s) { s.connected = true; },
      [](TrayState& s) { s.busy = true; },           [](TrayState& s) { s.global_mode = true; },
      [](TrayState& s) { s.tun_mode = true; },       [](TrayState& s) { s.tun_supported = true; },
      [](TrayState& s) { s.close_action = "exit"; }, [](TrayState& s) { s.selected_tag = "Auto"; },
      [](TrayState& s) { s.scenes[0].label = "x"; }, [](TrayState& s) { s.nodes[0].tag = "x"; },
      [](TrayState& s) { s.nodes.push_back({}); },   [](TrayState& s) { s.tooltip = " "; },
      [](TrayState& s) { s.labels.quit = "Quit"; },  [](TrayState& s) { s.labels.show += "\xe2\x80\xa6"; },
  };
  TrayState base;
  base.scenes = {{"a", "A"}};
  base.nodes = {{"b", "B"}};
  TrayState same = base;
  EXPECT_TRUE(base == same);
  for (size_t i = 0; i < one_field.size(); ++i) {
    TrayState changed = base;
    one_field[i](changed);
    EXPECT_FALSE(base == changed) << "mutation " << i;
  }
  // Every label on its own.
  auto labels = read_tray_labels(Json::array());
  ASSERT_TRUE(labels.ok());
  for (size_t i = 0; i < 19; ++i) {
    Json arr = Json::array();
    const TrayLabels d;
    const std::string defaults[] = {d.show,       d.connect,         d.disconnect, d.busy,          d.line,
                                    d.more_nodes, d.refresh_nodes,   d.mode,       d.mode_rule,     d.mode_global,
                                    d.method,     d.method_sysproxy, d.method_tun, d.method_locked, d.close_behavior,
                                    d.close_ask,  d.close_minimize,  d.close_exit, d.quit};
    for (size_t k = 0; k < 19; ++k) arr.push_back(k == i ? defaults[k] + "!" : defaults[k]);
    auto changed = read_tray_labels(arr);
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_FALSE(*changed == *labels) << "label " << i;
    arr[i] = defaults[i];
    EXPECT_TRUE(*read_tray_labels(arr) == *labels) << "label " << i;
  }
}
