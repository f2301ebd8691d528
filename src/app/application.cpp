#include "app/application.h"

#include <thread>

#include "api/data_dir.h"
#include "base/fs.h"
#include "base/paths.h"
#include "lkgc/store.h"
#include "commands/commands.h"
#include "shell/acl.h"
#include "shell/manifest.h"
#include "singbox/marker.h"
#include "singbox/rules.h"

namespace zorv::app {

namespace {
Json updater_settings() {
  auto plugins = shell::build_manifest().plugins;
  auto it = plugins.find("updater");
  return it != plugins.end() ? *it : Json();
}
}  // namespace

void remove_stale_temporaries() {
  if (auto data = paths::bootstrap_dir()) {
    fs::remove_stale_temporaries(*data);
    lkgc::remove_stale_temporaries(*data);
  }
  if (auto local = paths::app_local_data_dir(); local.ok()) fs::remove_stale_temporaries(*local);
}

bool EngineCore::core_connected() const { return engine_.is_running(); }
uint16_t EngineCore::listen_port() const { return engine_.listen_port().load(); }
std::vector<std::string> EngineCore::bundled_ruleset_tags() const { return singbox::bundled_ruleset_tags(); }

Application::Application() {
  commands::register_all(table_, commands::Parts{control_plane_, engine_, secrets_, tray_, updater_settings()});
  // The window's grants; the plug-in commands themselves come with the shell
  // that runs them (the window, or the headless runner).
  shell::grant_plugin_commands(table_);
}

void Application::on_setup() {
  remove_stale_temporaries();
  (void)singbox::ruleset_dir();
  std::thread([this] { singbox::recover_after_unclean_exit(engine_); }).detach();
}

void Application::stop_before_exit() { (void)engine_.stop(); }

std::optional<Json> Application::client_config() { return api::zorv_client_config(); }

}  // namespace zorv::app
