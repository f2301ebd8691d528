// "cmd_secret_get", "cmd_secret_set" and "cmd_secret_delete".
#include "commands/commands.h"
#include "dispatch/args.h"
#include "secrets/secrets.h"

namespace zorv::commands {

namespace {

dispatch::Reply answer(const Status<std::string>& st) {
  return st.ok() ? dispatch::reply_null() : dispatch::reply_err(st.error());
}

dispatch::Reply cmd_get(secrets::Store& secrets, dispatch::CallContext& c) {
  ZORV_ARG(name, dispatch::arg_string(c.args, "name", c.name));
  auto map = secrets.load();
  auto it = map.find(name);
  return it == map.end() ? dispatch::reply_null() : dispatch::reply_ok(Json(it->second));
}

dispatch::Reply cmd_set(secrets::Store& secrets, dispatch::CallContext& c) {
  ZORV_ARG(name, dispatch::arg_string(c.args, "name", c.name));
  ZORV_ARG(value, dispatch::arg_string(c.args, "value", c.name));
  // Stored even when nothing changed: that also replaces (or removes) a file
  // that read as empty because it did not hold a map of texts.
  return answer(secrets.update([&](secrets::SecretMap& map) {
    if (value.empty()) {
      map.erase(name);
    } else {
      map.insert_or_assign(name, value);
    }
    return true;
  }));
}

dispatch::Reply cmd_delete(secrets::Store& secrets, dispatch::CallContext& c) {
  ZORV_ARG(name, dispatch::arg_string(c.args, "name", c.name));
  return answer(secrets.update([&](secrets::SecretMap& map) { return map.erase(name) != 0; }));
}

}  // namespace

void register_secrets(dispatch::CommandTable& table, secrets::Store& store) {
  table.add({"cmd_secret_get", dispatch::Mode::Sync, [&store](dispatch::CallContext& c) { return cmd_get(store, c); }});
  table.add({"cmd_secret_set", dispatch::Mode::Sync, [&store](dispatch::CallContext& c) { return cmd_set(store, c); }});
  table.add(
      {"cmd_secret_delete", dispatch::Mode::Sync, [&store](dispatch::CallContext& c) { return cmd_delete(store, c); }});
}

}  // namespace zorv::commands
