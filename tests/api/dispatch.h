#pragma once
// Runs a command through the real dispatcher, as the page and zorvvpn-invoke do.
#include <future>
#include <string>

#include "dispatch/dispatcher.h"
#include "base/json.h"

namespace zorv::test {

struct Answer {
  bool ok;
  std::string json;
  Json value() const { return Json::parse(json); }
};

inline Answer invoke_on(const dispatch::CommandTable& table, const std::string& name, const Json& args) {
  std::promise<dispatch::Reply> p;
  auto f = p.get_future();
  dispatch::Invocation inv;
  inv.name = name;
  inv.args = args;
  inv.resolve = [&p](dispatch::Reply r) { p.set_value(std::move(r)); };
  if (!table.dispatch(std::move(inv))) return {false, dump(Json(dispatch::not_found_text(name)))};
  auto r = f.get();
  return {r.ok, r.json};
}

}  // namespace zorv::test
