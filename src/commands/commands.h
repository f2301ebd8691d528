#pragma once
// Every command the page can call, registered on the one table. One file per
// module reads each command's arguments, calls the module and shapes the
// answer; the modules themselves know nothing of commands.
#include "base/json.h"
#include "dispatch/dispatcher.h"

namespace zorv::api {
class Client;
}
namespace zorv::singbox {
class Engine;
}
namespace zorv::secrets {
class Store;
}
namespace zorv::tray {
class Tray;
}
namespace zorv::connectflow {
class Service;
}
namespace zorv::telemetry {
class Queue;
}
namespace zorv::n3 {
class Uploader;
}

namespace zorv::commands {

// Sign-in, account, content, subscription and support commands.
void register_api(dispatch::CommandTable& table, api::Client& control_plane);
// Engine and probe commands.
void register_singbox(dispatch::CommandTable& table, singbox::Engine& engine);
// "cmd_secret_get", "cmd_secret_set" and "cmd_secret_delete".
void register_secrets(dispatch::CommandTable& table, secrets::Store& store);
// "cmd_update_tray".
void register_tray(dispatch::CommandTable& table, tray::Tray& tray);
// "cmd_update_via", with the manifest's updater settings.
void register_updater(dispatch::CommandTable& table, const Json& updater_settings);
// "cmd_connect_smart", "cmd_connect_backup" and "cmd_lkgc_status", "cmd_lkgc_config", "cmd_lkgc_wipe".
void register_connectflow(dispatch::CommandTable& table, connectflow::Service& smart);
// "cmd_telemetry_flush".
void register_telemetry(dispatch::CommandTable& table, api::Client& control_plane, telemetry::Queue& queue);
// "cmd_n3_upload" and "cmd_n3_line_roles".
void register_n3(dispatch::CommandTable& table, api::Client& control_plane, singbox::Engine& engine,
                 n3::Uploader& uploader);
// The application's own commands: platform, identity, window requests.
void register_app(dispatch::CommandTable& table, singbox::Engine& engine);

// What the command bodies act on; built once by the composition root, and
// outliving the table.
struct Parts {
  api::Client& control_plane;
  singbox::Engine& engine;
  secrets::Store& secrets;
  tray::Tray& tray;
  telemetry::Queue& telemetry;
  n3::Uploader& uploader;
  Json updater_settings;
  // The connects; none: their commands are not registered.
  connectflow::Service* smart = nullptr;
};

// All of the above.
void register_all(dispatch::CommandTable& table, const Parts& parts);

}  // namespace zorv::commands
