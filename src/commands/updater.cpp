// "cmd_update_via": the update through download mirrors that the page names.
#include "commands/updater.h"

#include "commands/commands.h"
#include "dispatch/args.h"
#include "updater/update_via.h"

namespace zorv::commands {

dispatch::Reply update_via(const std::vector<std::string>& bases, const Json& updater_settings) {
  auto done = updater::update_via(bases, updater_settings);
  if (!done) return dispatch::reply_err(done.error());
  return *done ? dispatch::reply_ok(Json(**done)) : dispatch::reply_null();
}

void register_updater(dispatch::CommandTable& table, const Json& updater_settings) {
  table.add({"cmd_update_via", dispatch::Mode::Async, [updater_settings](dispatch::CallContext& c) {
               ZORV_ARG(bases, dispatch::arg_string_list(c.args, "bases", "cmd_update_via"));
               return update_via(bases, updater_settings);
             }});
}

}  // namespace zorv::commands
