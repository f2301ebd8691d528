#include "app/application.h"

#include <unistd.h>

#include <thread>

#include "api/data_dir.h"
#include "base/fs.h"
#include "base/identity.h"
#include "base/log.h"
#include "base/paths.h"
#include "lkgc/store.h"
#include "telemetry/queue.h"
#include "commands/commands.h"
#include "shell/acl.h"
#include "shell/manifest.h"
#include "singbox/marker.h"
#include "singbox/engine.h"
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
uint16_t EngineCore::listen_port() const { return engine_.listen_port(); }
std::vector<std::string> EngineCore::bundled_ruleset_tags() const { return engine_.rule_sets().bundled_tags(); }

void QueueEvents::record_outcome(const lkgc::Telemetry& telemetry, const lkgc::ConnectResult& result,
                                 std::uint64_t elapsed_ms, const std::optional<std::string>& config_json) {
  queue_.record_outcome(telemetry, result, elapsed_ms, config_json);
}

void QueueEvents::record_refresh(std::string_view outcome, std::string_view reason) {
  queue_.record_refresh(std::string(outcome), std::string(reason));
}

Application::Application() {
  smart_.set_after_connect([this](const connectflow::SmartConnectArgs& a) {
    refresher_.schedule_after_connect({a.api_base, a.user_uuid, a.sub_url, postconnect::RefreshReason::Connected});
  });
  commands::register_all(table_, commands::Parts{control_plane_, engine_, secrets_, tray_, telemetry_, uploader_,
                                                 updater_settings(), &smart_});
  // The window's grants; the plug-in commands themselves come with the shell
  // that runs them (the window, or the headless runner).
  shell::grant_plugin_commands(table_);
}

void Application::on_setup() {
  remove_stale_temporaries();
  (void)engine_.rule_sets().dir();
  // An installed app whose core went missing says so at start, not only at the
  // first connect.
  const auto core = singbox::sidecar_path();
  if (::access(core.c_str(), X_OK) == 0) ZLOG_INFO(identity::kLogTarget, "core: {}", core.string());
  else ZLOG_WARN(identity::kLogTarget, "core not runnable at {}: connecting will fail", core.string());
  std::thread([this] { singbox::recover_after_unclean_exit(engine_); }).detach();
}

void Application::stop_before_exit() { (void)engine_.stop(); }

std::optional<std::string> Application::claim_instance() {
  auto dir = paths::bootstrap_dir();
  if (!dir) return std::nullopt;  // nothing of the user's is kept without a data directory
  (void)fs::ensure_dir(*dir, 0700);
  instance_lock_ = fs::FileLock::try_acquire(*dir / kInstanceLockName);
  if (instance_lock_) return std::nullopt;
  return "ZorvVpn 已在运行: 数据目录 " + dir->string() + " 正被另一个实例使用(同一用户的另一次登录?), 本实例退出";
}

std::optional<Json> Application::client_config() { return config_.get(); }

}  // namespace zorv::app
