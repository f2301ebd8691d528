// "cmd_telemetry_flush": posts the queued telemetry events.
#include "api/client.h"
#include "commands/commands.h"
#include "dispatch/args.h"
#include "telemetry/queue.h"

namespace zorv::commands {

void register_telemetry(dispatch::CommandTable& table, api::Client& control_plane, telemetry::Queue& queue) {
  table.add({"cmd_telemetry_flush", dispatch::Mode::Async, [&control_plane, &queue](dispatch::CallContext& c) {
               const char* n = "cmd_telemetry_flush";
               ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", n));
               ZORV_ARG(token, dispatch::arg_string(c.args, "accessToken", n));
               auto sent = queue.flush(control_plane, api_base, token);
               if (!sent.ok()) return dispatch::reply_err(sent.error().message());
               return dispatch::reply_ok(Json(sent.value()));
             }});
}

}  // namespace zorv::commands
