#include "app/application.h"

#include <thread>

#include "api/data_dir.h"
#include "commands/commands.h"
#include "shell/manifest.h"
#include "singbox/engine.h"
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

Application::Application() { commands::register_all(table_, updater_settings()); }

void Application::on_setup() {
  (void)singbox::ruleset_dir();
  std::thread([] { singbox::recover_after_unclean_exit(); }).detach();
}

void Application::stop_before_exit() { (void)singbox::stop(); }

std::optional<Json> Application::client_config() { return api::zorv_client_config(); }

}  // namespace zorv::app
