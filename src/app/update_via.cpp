#include "app/update_via.h"

#include "app/args.h"
#include "shell/manifest.h"
#include "updater/update_via.h"

namespace zorv::app {

Reply update_via(const std::vector<std::string>& bases, const Json& updater_settings) {
  auto done = updater::update_via(bases, updater_settings);
  if (!done) return reply_err(done.error());
  return *done ? reply_ok(Json(**done)) : reply_null();
}

void register_update_commands() {
  register_command({"cmd_update_via", Mode::Async, [](CallContext& c) {
                      ZORV_ARG(bases, arg_string_list(c.args, "bases", "cmd_update_via"));
                      auto plugins = shell::build_manifest().plugins;
                      auto it = plugins.find("updater");
                      return update_via(bases, it != plugins.end() ? *it : Json());
                    }});
}

}  // namespace zorv::app
