#pragma once
// Runs a command through the real dispatcher, as the page and zorvvpn-invoke do.
#include <future>
#include <string>

#include "commands/commands.h"
#include "dispatch/dispatcher.h"
#include "base/json.h"

namespace zorv::test {

struct Answer {
  bool ok;
  std::string json;
  Json value() const { return Json::parse(json); }
};

// The control-plane commands and the application's own, on a table of their own.
inline const dispatch::CommandTable& command_table() {
  static const dispatch::CommandTable* table = [] {
    auto* t = new dispatch::CommandTable();
    commands::register_app(*t);
    commands::register_api(*t);
    return t;
  }();
  return *table;
}

inline Answer invoke(const std::string& name, const Json& args) {
  std::promise<dispatch::Reply> p;
  auto f = p.get_future();
  dispatch::Invocation inv;
  inv.name = name;
  inv.args = args;
  inv.resolve = [&p](dispatch::Reply r) { p.set_value(std::move(r)); };
  if (!command_table().dispatch(std::move(inv))) return {false, dump(Json(dispatch::not_found_text(name)))};
  auto r = f.get();
  return {r.ok, r.json};
}

}  // namespace zorv::test
