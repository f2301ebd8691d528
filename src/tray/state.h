#pragma once
// The tray state that the page pushes, and the menu model built from it. The
// native side knows nothing of its own about connection, lines or settings for
// the tray: every text and check mark comes from the pushed state or from the
// default texts below. Nothing here needs a display.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorv::tray {

inline constexpr std::string_view kTarget = "zorvvpn_lib::tray";
inline constexpr std::string_view kDefaultTooltip = "ZorvVpn";
// Lines beyond this many single nodes are chosen in the main window.
inline constexpr size_t kMaxMenuNodes = 25;

struct TrayNode {
  std::string tag;
  std::string label;
  bool operator==(const TrayNode&) const = default;
};

struct TrayLabels {
  std::string show = "显示 ZorvVpn";
  std::string connect = "立即连接";
  std::string disconnect = "断开连接";
  std::string busy = "处理中…";
  std::string line = "当前线路";
  std::string more_nodes = "更多线路请在主窗口选择…";
  std::string refresh_nodes = "刷新线路列表";
  std::string mode = "代理模式";
  std::string mode_rule = "智能分流";
  std::string mode_global = "全局模式";
  std::string method = "连接方式";
  std::string method_sysproxy = "系统代理";
  std::string method_tun = "增强模式（虚拟网卡 TUN）";
  std::string method_locked = "已连接 — 请先断开才能切换";
  std::string close_behavior = "点关闭按钮时";
  std::string close_ask = "每次询问";
  std::string close_minimize = "最小化到托盘";
  std::string close_exit = "直接退出";
  std::string quit = "退出";
  bool operator==(const TrayLabels&) const = default;
};

struct TrayState {
  bool logged_in = false;
  bool connected = false;
  bool busy = false;
  bool global_mode = false;
  bool tun_mode = false;
  bool tun_supported = false;
  std::string close_action;
  std::string selected_tag = "auto";
  std::vector<TrayNode> scenes;
  std::vector<TrayNode> nodes;
  std::string tooltip;
  TrayLabels labels;
  // All twelve fields; a push equal to the stored state rebuilds nothing.
  bool operator==(const TrayState&) const = default;
};

// Reads the records as the page sends them: an object (missing keys take their
// defaults, unknown keys are ignored) or an array of the values in declared
// order. The error is the JSON reader's message, without the argument prefix.
Result<TrayState, std::string> read_tray_state(const Json& value);
Result<TrayLabels, std::string> read_tray_labels(const Json& value);
Result<TrayNode, std::string> read_tray_node(const Json& value);

// One element of the menu model.
struct Item {
  enum class Kind { Normal, Check, Submenu, Separator };
  Kind kind = Kind::Normal;
  std::string id;    // normal and check items
  std::string text;  // everything but separators; already escaped
  bool enabled = true;
  bool checked = false;
  std::vector<Item> children;  // submenus
  bool operator==(const Item&) const = default;
};

// The menu's text convention: "&" marks a mnemonic, so a literal ampersand is
// written twice.
std::string esc(std::string_view text);

// The whole menu for a state; pure, never fails.
std::vector<Item> menu_spec(const TrayState& state);

// The pushed tooltip trimmed of white space, or the product name when empty.
std::string tooltip_of(const TrayState& state);

}  // namespace zorv::tray
