// The command list: the commands the dispatcher answers itself, the window and
// application commands, and the registration of every module's commands.
#include "api/commands.h"
#include "api/data_dir.h"
#include "app/dispatcher.h"
#include "app/engine_link.h"
#include "base/identity.h"
#include "app/records.h"
#include "app/update_via.h"
#include "secrets/secrets.h"
#include "singbox/commands.h"
#include "tray/events.h"

#include <mutex>

namespace zorv::app {

namespace {

constexpr std::string_view kRelaunchRefused = "当前平台暂不支持自动 elevate，请手动 sudo 启动";

void register_dispatcher_commands() {
  register_command({"cmd_tun_helper_ready", Mode::Sync, [](CallContext&) { return reply_ok(Json(true)); }});
  register_command({"cmd_is_connected", Mode::Sync,
                    [](CallContext&) { return reply_ok(Json(engine_is_connected())); }});
  register_command({"cmd_proxy_guard", Mode::Sync,
                    [](CallContext&) { return reply_ok(engine_proxy_guard_state()); }});
  register_command({"cmd_client_config", Mode::Sync, [](CallContext&) {
                      auto cfg = api::zorv_client_config();
                      return cfg ? reply_ok(*cfg) : reply_null();
                    }});
  register_command({"cmd_relaunch_as_admin", Mode::Sync,
                    [](CallContext&) { return reply_err(kRelaunchRefused); }});
}

void register_shell_commands() {
  register_command({"cmd_platform", Mode::Sync,
                    [](CallContext&) { return reply_ok(Json(std::string(identity::kPlatform))); }});
  register_command({"cmd_client_ident", Mode::Sync,
                    [](CallContext&) { return reply_ok_text(write(client_ident())); }});
  register_command({"cmd_show_main_window", Mode::Sync, [](CallContext& c) {
                      if (c.shell) c.shell->show_main_window();
                      return reply_null();
                    }});
  register_command({"cmd_hide_to_tray", Mode::Sync, [](CallContext& c) {
                      if (c.shell) c.shell->hide_window_of(c.webview_id);
                      return reply_null();
                    }});
  register_command({"cmd_exit_app", Mode::Sync, [](CallContext& c) {
                      if (c.shell) c.shell->request_exit(0);
                      return reply_null();
                    }});
}

}  // namespace

void register_all_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_dispatcher_commands();
    register_shell_commands();
    api::register_commands();
    singbox::register_commands();
    secrets::register_commands();
    tray::register_commands();
    register_update_commands();
  });
}

}  // namespace zorv::app
