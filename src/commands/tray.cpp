// "cmd_update_tray": the page pushes the tray state; menu and tooltip follow.
#include "commands/commands.h"
#include "dispatch/args.h"
#include "tray/events.h"
#include "tray/state.h"

namespace zorv::commands {

void register_tray(dispatch::CommandTable& table, tray::Tray& tray) {
  table.add({"cmd_update_tray", dispatch::Mode::Async, [&tray](dispatch::CallContext& c) {
               ZORV_ARG(present, dispatch::arg_present(c.args, "state", c.name));
               auto state = tray::read_tray_state(*present);
               if (!state.ok()) return dispatch::reply_err(dispatch::invalid_args_text("state", c.name, state.error()));
               if (tray.replace_state(std::move(state).value())) tray.rebuild();
               return dispatch::reply_null();
             }});
}

}  // namespace zorv::commands
