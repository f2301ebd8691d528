// "cmd_connect_smart", "cmd_connect_backup" and the stored-configuration views.
#include "commands/commands.h"
#include "connectflow/smart.h"
#include "dispatch/args.h"

namespace zorv::commands {

namespace {
using dispatch::CallContext;
using dispatch::Mode;
using dispatch::reply_err;
using dispatch::reply_null;
using dispatch::reply_ok;

Result<connectflow::SmartConnectArgs, std::string> args_of(CallContext& c) {
  auto present = dispatch::arg_present(c.args, "args", c.name);
  if (!present.ok()) return fail(present.error());
  auto parsed = connectflow::read_smart_connect_args(**present);
  if (!parsed.ok()) return fail(dispatch::invalid_args_text("args", c.name, parsed.error()));
  return parsed;
}
}  // namespace

void register_connectflow(dispatch::CommandTable& table, connectflow::Service& smart) {
  table.add({"cmd_connect_smart", Mode::Async, [&smart](CallContext& c) {
               auto args = args_of(c);
               if (!args.ok()) return reply_err(args.error());
               auto r = smart.connect_smart(*args);
               return r.ok() ? reply_ok(*r) : reply_err(r.error());
             }});
  table.add({"cmd_connect_backup", Mode::Async, [&smart](CallContext& c) {
               auto args = args_of(c);
               if (!args.ok()) return reply_err(args.error());
               return reply_ok(smart.connect_backup(*args));
             }});
  table.add({"cmd_lkgc_status", Mode::Sync, [&smart](CallContext& c) {
               ZORV_ARG(uuid, dispatch::arg_string(c.args, "userUuid", c.name));
               return reply_ok(smart.lkgc_status(uuid));
             }});
  table.add({"cmd_lkgc_config", Mode::Sync, [&smart](CallContext& c) {
               ZORV_ARG(uuid, dispatch::arg_string(c.args, "userUuid", c.name));
               auto cfg = smart.lkgc_config(uuid);
               return cfg ? reply_ok(Json(*cfg)) : reply_null();
             }});
  table.add({"cmd_lkgc_wipe", Mode::Sync, [&smart](CallContext&) {
               auto r = smart.lkgc_wipe();
               return r.ok() ? reply_null() : reply_err(r.error());
             }});
}

}  // namespace zorv::commands
