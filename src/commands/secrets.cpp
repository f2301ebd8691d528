// "cmd_secret_get", "cmd_secret_set" and "cmd_secret_delete".
#include "commands/commands.h"
#include "dispatch/args.h"
#include "secrets/secrets.h"

namespace zorv::commands {

namespace {

using namespace secrets;

dispatch::Reply answer(const Status<std::string>& st) {
  return st.ok() ? dispatch::reply_null() : dispatch::reply_err(st.error());
}

dispatch::Reply cmd_get(dispatch::CallContext& c) {
  ZORV_ARG(name, dispatch::arg_string(c.args, "name", c.name));
  auto map = load();
  auto it = map.find(name);
  return it == map.end() ? dispatch::reply_null() : dispatch::reply_ok(Json(it->second));
}

dispatch::Reply cmd_set(dispatch::CallContext& c) {
  ZORV_ARG(name, dispatch::arg_string(c.args, "name", c.name));
  ZORV_ARG(value, dispatch::arg_string(c.args, "value", c.name));
  auto map = load();
  if (value.empty()) {
    map.erase(name);
  } else {
    map.insert_or_assign(name, std::move(value));
  }
  // Stored even when nothing changed: that also replaces (or removes) a file
  // that read as empty because it did not hold a map of texts.
  return answer(store(map));
}

dispatch::Reply cmd_delete(dispatch::CallContext& c) {
  ZORV_ARG(name, dispatch::arg_string(c.args, "name", c.name));
  auto map = load();
  if (map.erase(name) == 0) return dispatch::reply_null();
  return answer(store(map));
}

}  // namespace

void register_secrets(dispatch::CommandTable& table) {
  table.add({"cmd_secret_get", dispatch::Mode::Sync, cmd_get});
  table.add({"cmd_secret_set", dispatch::Mode::Sync, cmd_set});
  table.add({"cmd_secret_delete", dispatch::Mode::Sync, cmd_delete});
}

}  // namespace zorv::commands
