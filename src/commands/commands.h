#pragma once
// Every command the page can call, registered on the one table. One file per
// module reads each command's arguments, calls the module and shapes the
// answer; the modules themselves know nothing of commands.
#include "base/json.h"
#include "dispatch/dispatcher.h"

namespace zorv::commands {

// Sign-in, account, content, subscription and support commands.
void register_api(dispatch::CommandTable& table);
// Engine and probe commands.
void register_singbox(dispatch::CommandTable& table);
// "cmd_secret_get", "cmd_secret_set" and "cmd_secret_delete".
void register_secrets(dispatch::CommandTable& table);
// "cmd_update_tray".
void register_tray(dispatch::CommandTable& table);
// "cmd_update_via", with the manifest's updater settings.
void register_updater(dispatch::CommandTable& table, const Json& updater_settings);
// The application's own commands: platform, identity, window requests.
void register_app(dispatch::CommandTable& table);

// All of the above.
void register_all(dispatch::CommandTable& table, const Json& updater_settings);

}  // namespace zorv::commands
