#include "tray/state.h"

#include <mutex>

#include "dispatch/args.h"
#include "base/text.h"

namespace zorv::tray {

using dispatch::invalid_length;
using dispatch::invalid_type;
using dispatch::missing_field;

namespace {

// Members are judged in the order the reader meets them (keys in byte order,
// elements front to back), so the first bad value is the one reported.
Result<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
Result<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<std::vector<TrayNode>, std::string> read_nodes(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<TrayNode> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto n = read_tray_node(e);
    if (!n.ok()) return fail(std::move(n).error());
    out.push_back(std::move(n).value());
  }
  return out;
}

// A field of a record: its key and how to read one value into the record.
template <typename R>
struct Field {
  std::string_view key;
  std::optional<std::string> (*read)(R&, const Json&);
};

template <auto Member>
std::optional<std::string> bool_into(auto& r, const Json& v) {
  auto b = read_bool(v);
  if (!b.ok()) return b.error();
  r.*Member = *b;
  return std::nullopt;
}
template <auto Member>
std::optional<std::string> string_into(auto& r, const Json& v) {
  auto s = read_string(v);
  if (!s.ok()) return s.error();
  r.*Member = std::move(s).value();
  return std::nullopt;
}
template <auto Member>
std::optional<std::string> nodes_into(auto& r, const Json& v) {
  auto n = read_nodes(v);
  if (!n.ok()) return n.error();
  r.*Member = std::move(n).value();
  return std::nullopt;
}
std::optional<std::string> labels_into(TrayState& r, const Json& v) {
  auto l = read_tray_labels(v);
  if (!l.ok()) return l.error();
  r.labels = std::move(l).value();
  return std::nullopt;
}

// Declared order: the positional form follows it.
const Field<TrayState> kStateFields[] = {
    {"logged_in", bool_into<&TrayState::logged_in>},
    {"connected", bool_into<&TrayState::connected>},
    {"busy", bool_into<&TrayState::busy>},
    {"global_mode", bool_into<&TrayState::global_mode>},
    {"tun_mode", bool_into<&TrayState::tun_mode>},
    {"tun_supported", bool_into<&TrayState::tun_supported>},
    {"close_action", string_into<&TrayState::close_action>},
    {"selected_tag", string_into<&TrayState::selected_tag>},
    {"scenes", nodes_into<&TrayState::scenes>},
    {"nodes", nodes_into<&TrayState::nodes>},
    {"tooltip", string_into<&TrayState::tooltip>},
    {"labels", labels_into},
};

const Field<TrayLabels> kLabelFields[] = {
    {"show", string_into<&TrayLabels::show>},
    {"connect", string_into<&TrayLabels::connect>},
    {"disconnect", string_into<&TrayLabels::disconnect>},
    {"busy", string_into<&TrayLabels::busy>},
    {"line", string_into<&TrayLabels::line>},
    {"more_nodes", string_into<&TrayLabels::more_nodes>},
    {"refresh_nodes", string_into<&TrayLabels::refresh_nodes>},
    {"mode", string_into<&TrayLabels::mode>},
    {"mode_rule", string_into<&TrayLabels::mode_rule>},
    {"mode_global", string_into<&TrayLabels::mode_global>},
    {"method", string_into<&TrayLabels::method>},
    {"method_sysproxy", string_into<&TrayLabels::method_sysproxy>},
    {"method_tun", string_into<&TrayLabels::method_tun>},
    {"method_locked", string_into<&TrayLabels::method_locked>},
    {"close_behavior", string_into<&TrayLabels::close_behavior>},
    {"close_ask", string_into<&TrayLabels::close_ask>},
    {"close_minimize", string_into<&TrayLabels::close_minimize>},
    {"close_exit", string_into<&TrayLabels::close_exit>},
    {"quit", string_into<&TrayLabels::quit>},
};

// A record whose every field has a default: an object by key, or an array of
// leading values.
template <typename R, size_t N>
Result<R, std::string> read_defaulted(const Json& v, const Field<R> (&fields)[N], std::string_view name) {
  R out;
  if (v.is_object()) {
    // Duplicate keys never get this far: the bridge's strict parse refuses them.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (const auto& f : fields) {
        if (f.key != it.key()) continue;
        if (auto err = f.read(out, it.value())) return fail(std::move(*err));
        break;
      }
    }
    return out;
  }
  if (v.is_array()) {
    for (size_t i = 0; i < v.size() && i < N; ++i)
      if (auto err = fields[i].read(out, v[i])) return fail(std::move(*err));
    if (v.size() > N) return fail(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return fail(invalid_type(v, name));
}

}  // namespace

Result<TrayState, std::string> read_tray_state(const Json& value) {
  return read_defaulted(value, kStateFields, "struct TrayState");
}

Result<TrayLabels, std::string> read_tray_labels(const Json& value) {
  return read_defaulted(value, kLabelFields, "struct TrayLabels");
}

Result<TrayNode, std::string> read_tray_node(const Json& v) {
  TrayNode out;
  if (v.is_object()) {
    auto tag = v.find("tag");
    auto label = v.find("label");
    // Keys in byte order: "label" is met before "tag".
    if (label != v.end() && !label->is_string()) return fail(invalid_type(*label, "a string"));
    if (tag != v.end() && !tag->is_string()) return fail(invalid_type(*tag, "a string"));
    if (tag == v.end()) return fail(missing_field("tag"));
    if (label == v.end()) return fail(missing_field("label"));
    out.tag = tag->get<std::string>();
    out.label = label->get<std::string>();
    return out;
  }
  if (v.is_array()) {
    if (v.size() < 2) return fail(invalid_length(v.size(), "struct TrayNode with 2 elements"));
    if (!v[0].is_string()) return fail(invalid_type(v[0], "a string"));
    if (!v[1].is_string()) return fail(invalid_type(v[1], "a string"));
    if (v.size() > 2) return fail(invalid_length(v.size(), "fewer elements in array"));
    out.tag = v[0].get<std::string>();
    out.label = v[1].get<std::string>();
    return out;
  }
  return fail(invalid_type(v, "struct TrayNode"));
}

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

namespace {

Item normal(std::string id, std::string_view text, bool enabled = true) {
  Item i;
  i.kind = Item::Kind::Normal;
  i.id = std::move(id);
  i.text = esc(text);
  i.enabled = enabled;
  return i;
}
Item check(std::string id, std::string_view text, bool checked, bool enabled = true) {
  Item i = normal(std::move(id), text, enabled);
  i.kind = Item::Kind::Check;
  i.checked = checked;
  return i;
}
Item submenu(std::string_view text, std::vector<Item> children) {
  Item i;
  i.kind = Item::Kind::Submenu;
  i.text = esc(text);
  i.children = std::move(children);
  return i;
}
Item separator() {
  Item i;
  i.kind = Item::Kind::Separator;
  return i;
}

std::vector<Item> line_items(const TrayState& s) {
  std::vector<Item> out;
  size_t pos = 0;
  for (const auto& n : s.scenes)
    out.push_back(check("node:" + std::to_string(pos++), n.label, n.tag == s.selected_tag));
  if (!s.scenes.empty() && !s.nodes.empty()) out.push_back(separator());
  for (size_t j = 0; j < s.nodes.size() && j < kMaxMenuNodes; ++j) {
    const auto& n = s.nodes[j];
    out.push_back(check("node:" + std::to_string(s.scenes.size() + j), n.label, n.tag == s.selected_tag));
  }
  if (s.nodes.size() > kMaxMenuNodes) out.push_back(normal("show", s.labels.more_nodes));
  out.push_back(separator());
  out.push_back(normal("refresh-nodes", s.labels.refresh_nodes));
  return out;
}

}  // namespace

std::vector<Item> menu_spec(const TrayState& s) {
  const TrayLabels& l = s.labels;
  std::vector<Item> out;
  out.push_back(normal("show", l.show));
  out.push_back(separator());
  if (!s.logged_in) {
    out.push_back(normal("quit", l.quit));
    return out;
  }
  out.push_back(normal("toggle", s.busy ? l.busy : s.connected ? l.disconnect : l.connect, !s.busy));
  if (!s.scenes.empty() || !s.nodes.empty()) out.push_back(submenu(l.line, line_items(s)));
  out.push_back(submenu(
      l.mode, {check("mode:rule", l.mode_rule, !s.global_mode), check("mode:global", l.mode_global, s.global_mode)}));
  if (s.tun_supported) {
    bool can_switch = !s.busy && !s.connected;
    std::vector<Item> method{check("method:sysproxy", l.method_sysproxy, !s.tun_mode, can_switch),
                             check("method:tun", l.method_tun, s.tun_mode, can_switch)};
    if (s.connected) {
      method.push_back(separator());
      method.push_back(normal("noop", l.method_locked, false));
    }
    out.push_back(submenu(l.method, std::move(method)));
  }
  out.push_back(separator());
  bool minimize = s.close_action == "minimize", exit = s.close_action == "exit";
  out.push_back(submenu(l.close_behavior, {check("close:ask", l.close_ask, !minimize && !exit),
                                           check("close:minimize", l.close_minimize, minimize),
                                           check("close:exit", l.close_exit, exit)}));
  out.push_back(separator());
  out.push_back(normal("quit", l.quit));
  return out;
}

std::string tooltip_of(const TrayState& s) {
  std::string_view t = text::trim_ws(s.tooltip);
  return t.empty() ? std::string(kDefaultTooltip) : std::string(t);
}

}  // namespace zorv::tray
