// Line statistics commands: the upload and the line roles of a configuration.
#include "api/client.h"
#include "commands/commands.h"
#include "dispatch/args.h"
#include "n3/files.h"
#include "n3/upload.h"
#include "singbox/engine.h"

namespace zorv::commands {

void register_n3(dispatch::CommandTable& table, api::Client& control_plane, singbox::Engine& engine,
                 n3::Uploader& uploader) {
  table.add({"cmd_n3_upload", dispatch::Mode::Async, [&control_plane, &engine, &uploader](dispatch::CallContext& c) {
               const char* n = "cmd_n3_upload";
               ZORV_ARG(api_base, dispatch::arg_string(c.args, "apiBase", n));
               ZORV_ARG(token, dispatch::arg_string(c.args, "accessToken", n));
               std::optional<std::uint16_t> controller;
               if (engine.is_running()) controller = engine.clash_port();
               auto report = uploader.upload(control_plane, api_base, token, controller, engine.controller_secret());
               if (!report.ok()) return dispatch::reply_err(report.error().outermost());
               return dispatch::reply_ok(report.value().to_json());
             }});
  table.add({"cmd_n3_line_roles", dispatch::Mode::Sync, [](dispatch::CallContext& c) {
               ZORV_ARG(config, dispatch::arg_string(c.args, "configJson", "cmd_n3_line_roles"));
               Json roles = Json::object();
               for (auto& [tag, role] : n3::line_roles(config)) roles[tag] = role;
               return dispatch::reply_ok(roles);
             }});
}

}  // namespace zorv::commands
