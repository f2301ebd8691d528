// The application's own commands: platform and identity, connection state,
// window and exit requests; and the registration of every module's commands.
#include "api/data_dir.h"
#include "base/identity.h"
#include "commands/commands.h"
#include "commands/records.h"
#include "singbox/engine.h"

namespace zorv::commands {

namespace {

using dispatch::CallContext;
using dispatch::Mode;
using dispatch::reply_err;
using dispatch::reply_null;
using dispatch::reply_ok;

constexpr std::string_view kRelaunchRefused = "当前平台暂不支持自动 elevate，请手动 sudo 启动";

void register_state_commands(dispatch::CommandTable& t, singbox::Engine& engine) {
  t.add({"cmd_tun_helper_ready", Mode::Sync, [](CallContext&) { return reply_ok(Json(true)); }});
  t.add({"cmd_is_connected", Mode::Sync, [&engine](CallContext&) { return reply_ok(Json(engine.is_running())); }});
  t.add({"cmd_proxy_guard", Mode::Sync, [&engine](CallContext&) { return reply_ok(engine.proxy_guard_state()); }});
  t.add({"cmd_client_config", Mode::Sync, [&engine](CallContext&) {
           auto cfg = engine.config().get();
           return cfg ? reply_ok(*cfg) : reply_null();
         }});
  t.add({"cmd_relaunch_as_admin", Mode::Sync, [](CallContext&) { return reply_err(kRelaunchRefused); }});
}

void register_shell_commands(dispatch::CommandTable& t) {
  t.add({"cmd_platform", Mode::Sync, [](CallContext&) { return reply_ok(Json(std::string(identity::kPlatform))); }});
  t.add({"cmd_client_ident", Mode::Sync, [](CallContext&) { return dispatch::reply_ok_text(write(client_ident())); }});
  t.add({"cmd_show_main_window", Mode::Sync, [](CallContext& c) {
           if (c.shell) c.shell->show_main_window();
           return reply_null();
         }});
  t.add({"cmd_hide_to_tray", Mode::Sync, [](CallContext& c) {
           if (c.shell) c.shell->hide_window_of(c.webview_id);
           return reply_null();
         }});
  // The close dialog offers "keep in the tray" only while a tray shows the icon.
  t.add(
      {"cmd_tray_shown", Mode::Sync, [](CallContext& c) { return reply_ok(Json(c.shell && c.shell->tray_shown())); }});
  t.add({"cmd_exit_app", Mode::Sync, [](CallContext& c) {
           if (c.shell) c.shell->request_exit(0);
           return reply_null();
         }});
}

}  // namespace

void register_app(dispatch::CommandTable& table, singbox::Engine& engine) {
  register_state_commands(table, engine);
  register_shell_commands(table);
}

void register_all(dispatch::CommandTable& table, const Parts& parts) {
  register_app(table, parts.engine);
  register_api(table, parts.control_plane);
  register_singbox(table, parts.engine);
  register_secrets(table, parts.secrets);
  register_tray(table, parts.tray);
  register_updater(table, parts.updater_settings);
  register_telemetry(table, parts.control_plane, parts.telemetry);
  register_n3(table, parts.control_plane, parts.engine, parts.uploader);
  if (parts.smart) register_connectflow(table, *parts.smart);
}

}  // namespace zorv::commands
