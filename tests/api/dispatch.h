#pragma once
// Runs a command through the real dispatcher, as the page and zorvvpn-invoke do.
#include <future>
#include <string>

#include "app/dispatcher.h"
#include "base/json.h"

namespace zorv::test {

struct Answer {
  bool ok;
  std::string json;
  Json value() const { return Json::parse(json); }
};

inline Answer invoke(const std::string& name, const Json& args) {
  app::register_all_commands();
  std::promise<app::Reply> p;
  auto f = p.get_future();
  app::Invocation inv;
  inv.name = name;
  inv.args = args;
  inv.resolve = [&p](app::Reply r) { p.set_value(std::move(r)); };
  if (!app::dispatch(std::move(inv))) return {false, dump(Json(app::not_found_text(name)))};
  auto r = f.get();
  return {r.ok, r.json};
}

}  // namespace zorv::test
