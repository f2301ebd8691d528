#include "tray/events.h"

#include <charconv>
#include <mutex>

#include "base/identity.h"
#include "base/log.h"
#include "base/runtime.h"

namespace zorv::tray {

std::string write(const TrayCommand& c) {
  OJson j;
  j["action"] = c.action;
  if (c.value) j["value"] = *c.value;
  return dump(j);
}

namespace {

// "node:" is followed by an optional "+" and decimal digits that fit 64 bits;
// anything else names no line.
std::optional<uint64_t> node_position(std::string_view rest) {
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t pos = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pos);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return pos;
}

}  // namespace

std::optional<TrayCommand> resolve_command(const TrayState& s, std::string_view id) {
  using C = TrayCommand;
  // The toggle goes by the stored state at the moment of the choice, not by
  // the text the item showed.
  if (id == "toggle") return C{"toggle", std::string(s.connected ? "disconnect" : "connect")};
  if (id == "refresh-nodes") return C{"refresh-nodes", std::nullopt};
  if (id == "mode:rule") return C{"set-mode", std::string("rule")};
  if (id == "mode:global") return C{"set-mode", std::string("global")};
  if (id == "method:sysproxy") return C{"set-method", std::string("sysproxy")};
  if (id == "method:tun") return C{"set-method", std::string("tun")};
  if (id == "close:ask") return C{"set-close", std::string("ask")};
  if (id == "close:minimize") return C{"set-close", std::string("minimize")};
  if (id == "close:exit") return C{"set-close", std::string("exit")};
  constexpr std::string_view kNode = "node:";
  if (id.substr(0, kNode.size()) != kNode) return std::nullopt;
  auto pos = node_position(id.substr(kNode.size()));
  if (!pos) return std::nullopt;
  if (*pos < s.scenes.size()) return C{"select-node", s.scenes[*pos].tag};
  uint64_t j = *pos - s.scenes.size();
  if (j < s.nodes.size()) return C{"select-node", s.nodes[j].tag};
  return std::nullopt;
}

struct Tray::Inner {
  mutable std::mutex state_mu;
  TrayState state;
  mutable std::mutex icon_mu;
  std::shared_ptr<TrayIcon> icon;

  std::vector<Item> menu() const {
    std::lock_guard lock(state_mu);
    return menu_spec(state);
  }
  std::string tooltip() const {
    TrayState copy;
    {
      std::lock_guard lock(state_mu);
      copy.tooltip = state.tooltip;
    }
    return tooltip_of(copy);
  }
  std::shared_ptr<TrayIcon> find_icon() const {
    std::lock_guard lock(icon_mu);
    return icon;
  }
  void rebuild() {
    auto shown = find_icon();
    if (!shown) return;
    auto built = shown->build_menu(menu());
    if (!built.ok()) {
      ZLOG_WARN(kTarget, "托盘菜单构建失败: {}", built.error());
    } else if (auto st = shown->set_menu(std::move(built).value()); !st.ok()) {
      ZLOG_WARN(kTarget, "托盘菜单更新失败: {}", st.error());
    }
    (void)shown->set_tooltip(tooltip());
  }
};

Tray::Tray() : inner_(std::make_shared<Inner>()) {}

TrayState Tray::current_state() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state;
}

void Tray::with_state(const std::function<void(const TrayState&)>& fn) const {
  std::lock_guard lock(inner_->state_mu);
  fn(inner_->state);
}

bool Tray::replace_state(TrayState next) {
  std::lock_guard lock(inner_->state_mu);
  if (inner_->state == next) return false;
  inner_->state = std::move(next);
  return true;
}

std::vector<Item> Tray::current_menu_spec() const { return inner_->menu(); }
std::string Tray::initial_tooltip() const { return inner_->tooltip(); }

void Tray::register_icon(std::shared_ptr<TrayIcon> icon) {
  std::lock_guard lock(inner_->icon_mu);
  inner_->icon = std::move(icon);
}

std::shared_ptr<TrayIcon> Tray::find_icon() const { return inner_->find_icon(); }

void Tray::rebuild() { inner_->rebuild(); }

void Tray::handle_menu_event(dispatch::Shell& shell, std::string_view id) {
  std::optional<TrayCommand> cmd;
  with_state([&](const TrayState& s) { cmd = resolve_command(s, id); });
  if (cmd) shell.emit(identity::kTrayCommandEvent, write(*cmd));
  // A check item has toggled itself when it was chosen; the rebuild puts back
  // what the stored state says until the page pushes a new one.
  runtime::spawn([inner = inner_] { inner->rebuild(); });
}

void Tray::on_menu_choice(dispatch::Shell& shell, std::string_view id) {
  if (id == "show") return shell.show_main_window();
  if (id == "quit") return shell.request_exit(0);
  if (id == "noop") return;
  handle_menu_event(shell, id);
}

}  // namespace zorv::tray
