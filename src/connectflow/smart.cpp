#include "connectflow/smart.h"

#include <lkgc/keystore.h>
#include <lkgc/redact.h>
#include <lkgc/schema.h>
#include <lkgc/store.h>

#include <chrono>
#include <future>
#include <thread>

#include "api/client.h"
#include "api/egress.h"
#include "base/identity.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "connectflow/adapters.h"
#include "singbox/engine.h"
#include "singbox/probes.h"

namespace zorv::connectflow {

namespace {
constexpr const char* kLog = "zorvvpn_lib::connectflow";
constexpr int kBackupEgressAttempts = 4;
constexpr auto kBackupEgressPause = std::chrono::seconds(3);

Fail<std::string> bad(std::string reason) { return fail(std::move(reason)); }

const char* type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::object:
      return "a map";
    case nlohmann::json::value_t::array:
      return "a sequence";
    default:
      return "a number";
  }
}

OJson opt_text(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }
}  // namespace

Result<SmartConnectArgs, std::string> read_smart_connect_args(const nlohmann::json& v) {
  if (!v.is_object()) return bad(std::string("invalid type: ") + type_name(v) + ", expected struct SmartConnectArgs");
  SmartConnectArgs out;
  auto text = [&](const char* key, std::string& into) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end()) return std::string("missing field `") + key + "`";
    if (!it->is_string()) return std::string("invalid type: ") + type_name(*it) + ", expected a string";
    into = it->get<std::string>();
    return std::nullopt;
  };
  auto opt = [&](const char* key, std::optional<std::string>& into) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::string("invalid type: ") + type_name(*it) + ", expected a string";
    into = it->get<std::string>();
    return std::nullopt;
  };
  if (auto e = text("api_base", out.api_base)) return bad(*e);
  if (auto e = text("user_uuid", out.user_uuid)) return bad(*e);
  auto tm = v.find("tun_mode");
  if (tm == v.end()) return bad("missing field `tun_mode`");
  if (!tm->is_boolean()) return bad(std::string("invalid type: ") + type_name(*tm) + ", expected a boolean");
  out.tun_mode = tm->get<bool>();
  if (auto e = opt("preferred_tag", out.preferred_tag)) return bad(*e);
  if (auto e = text("mode", out.mode)) return bad(*e);
  if (auto e = opt("sub_url", out.sub_url)) return bad(*e);
  return out;
}

// The answer of a connect that did not come up, smart or backup alike.
OJson failed_resp(std::string_view stage, std::string_view reason, const lkgc::Telemetry& telemetry) {
  OJson j = OJson::object();
  j["connected"] = false;
  j["source"] = nullptr;
  j["tag"] = nullptr;
  j["rescued_to_auto"] = false;
  j["promoted"] = false;
  j["lkgc_slot"] = nullptr;
  j["stage"] = std::string(stage);
  j["reason"] = std::string(reason);
  j["telemetry"] = telemetry.to_json();
  j["backup"] = false;
  return j;
}

OJson to_resp(const lkgc::ConnectResult& result, const lkgc::Telemetry& telemetry) {
  const auto* c = std::get_if<lkgc::Connected>(&result);
  if (!c) {
    const auto& f = std::get<lkgc::Failed>(result);
    return failed_resp(lkgc::to_string(f.stage), f.reason, telemetry);
  }
  OJson j = OJson::object();
  j["connected"] = true;
  j["source"] = std::string(lkgc::to_string(c->source));
  j["tag"] = c->tag;
  j["rescued_to_auto"] = c->rescued_to_auto;
  j["promoted"] = c->promoted;
  j["lkgc_slot"] = c->lkgc_slot ? OJson(std::string(lkgc::slot_name(*c->lkgc_slot))) : OJson(nullptr);
  j["stage"] = nullptr;
  j["reason"] = nullptr;
  j["telemetry"] = telemetry.to_json();
  j["backup"] = false;
  return j;
}

OJson backup_failed(std::string_view stage, std::string_view reason) {
  return failed_resp(stage, reason, lkgc::Telemetry{});
}

std::size_t count_lines(std::string_view config_json) {
  auto doc = nlohmann::json::parse(config_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return 0;
  auto it = doc.find("outbounds");
  if (it == doc.end() || !it->is_array()) return 0;
  std::size_t n = 0;
  for (const auto& o : *it) {
    if (!o.is_object()) continue;
    auto s = o.find("server");
    if (s != o.end() && s->is_string() && !s->get_ref<const std::string&>().empty()) ++n;
  }
  return n;
}

std::string outcome_line(const lkgc::ConnectResult& result) {
  if (const auto* f = std::get_if<lkgc::Failed>(&result))
    return "failed stage=" + std::string(lkgc::to_string(f->stage)) + " reason=" + f->reason;
  const auto& c = std::get<lkgc::Connected>(result);
  std::string slot = c.lkgc_slot ? "Some(" + std::string(lkgc::slot_debug_name(*c.lkgc_slot)) + ")" : "None";
  return "connected source=" + std::string(lkgc::debug_name(c.source)) + " tag=" + c.tag +
         " rescued=" + (c.rescued_to_auto ? "true" : "false") + " promoted=" + (c.promoted ? "true" : "false") +
         " slot=" + slot;
}

std::optional<lkgc::ActiveConfig> ActiveConfig::get(std::string_view account_hash) const {
  std::lock_guard lk(mu_);
  if (!value_ || value_->first != account_hash) return std::nullopt;
  return value_->second;
}

void ActiveConfig::set(std::string account_hash, lkgc::ActiveConfig config) {
  std::lock_guard lk(mu_);
  value_.emplace(std::move(account_hash), std::move(config));
}

void ActiveConfig::clear() {
  std::lock_guard lk(mu_);
  value_.reset();
}

Result<OJson, std::string> Service::connect_smart(const SmartConnectArgs& args) {
  const std::string client_version(identity::kVersion);
  auto store = lkgc::open_store(paths::bootstrap_dir());
  if (!store) return fail(store.error());
  const std::string hash = lkgc::account_hash(args.user_uuid);

  lkgc::ConnectRequest request;
  request.account_hash = hash;
  request.client_version = client_version;
  request.preferred_tag = args.preferred_tag;
  request.fetch_timeout = std::chrono::seconds(20);
  request.preferred_egress_attempts = 2;
  const bool reconnect = args.mode == "reconnect";

  RealControlPlane control_plane(client_, args.api_base, args.user_uuid, args.sub_url);
  RealCore core(engine_, args.tun_mode);
  WallClock clock;
  const auto started = std::chrono::steady_clock::now();

  // The flow blocks for seconds (downloads, the core's survival wait, egress
  // tests); it runs on the blocking pool, never on a runtime worker.
  auto task = std::make_shared<std::packaged_task<lkgc::Outcome()>>([&] {
    lkgc::Flow flow(*store, control_plane, core, clock);
    if (reconnect) return flow.reconnect_current(request, active_.get(hash));
    return flow.connect(request);
  });
  auto fut = task->get_future();
  runtime::spawn_blocking([task] { (*task)(); });
  std::optional<lkgc::Outcome> outcome;
  try {
    outcome.emplace(fut.get());
  } catch (const std::exception& e) {
    return fail(std::string("connect flow panicked: ") + e.what());
  }
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  std::optional<std::string> active_config;
  if (const auto* c = outcome->as_connected()) {
    if (auto again = lkgc::open_store(paths::bootstrap_dir())) {
      if (auto usable = again->load_usable(hash)) {
        active_config = usable->record.config_json;
        active_.set(hash, lkgc::ActiveConfig{usable->record.config_json, c->source});
      }
    }
  }
  ZLOG_INFO(kLog, "connect flow: {}", lkgc::redact(outcome_line(outcome->result)));
  events_.record_outcome(outcome->telemetry, outcome->result, elapsed_ms, active_config);
  if (outcome->connected() && after_connect_) after_connect_(args);
  return to_resp(outcome->result, outcome->telemetry);
}

OJson Service::connect_backup(const SmartConnectArgs& args) {
  auto r = client_.fetch_subscription_backup(args.api_base, args.user_uuid, args.sub_url);
  if (auto* e = std::get_if<api::SubFetchError>(&r)) {
    if (const auto* u = std::get_if<api::SubUnreachable>(e)) {
      events_.record_refresh("backup_unreachable", "backup_mode");
      return backup_failed("BackupUnreachable",
                           "控制面不可达(" + std::to_string(u->attempts) + " 次尝试), 拿不到备用线路");
    }
    const auto& rej = std::get<api::SubRejected>(*e);
    return backup_failed("ControlPlaneRejected", "HTTP " + std::to_string(rej.http) + ": " + rej.message);
  }
  std::string config = std::move(std::get<api::SubFetch>(r).body);
  const std::size_t n = count_lines(config);
  if (n == 0) {
    events_.record_refresh("backup_empty", "backup_mode");
    return backup_failed("NoNodeReachable", "备用订阅里一条线路都没有");
  }
  if (engine_.is_running()) (void)engine_.stop();
  if (auto st = engine_.start(config, args.tun_mode); !st.ok()) {
    events_.record_refresh("backup_core_start_failed", "backup_mode");
    return backup_failed("CoreStart", st.error().outermost());
  }
  (void)singbox::clash_select(engine_, "auto");
  bool passed = false;
  for (int i = 0; i < kBackupEgressAttempts && !passed; ++i) {
    auto e = api::test_proxy(engine_.config(), local_proxy_url(engine_.listen_port()));
    passed = e.status >= 200 && e.status <= 299;
    if (!passed) std::this_thread::sleep_for(kBackupEgressPause);
  }
  if (!passed) {
    (void)engine_.stop();
    events_.record_refresh("backup_no_egress", "backup_mode");
    return backup_failed("NoNodeReachable", "备用线路(" + std::to_string(n) + " 条)也连不出去");
  }
  active_.set(lkgc::account_hash(args.user_uuid), lkgc::ActiveConfig{config, lkgc::Source::LiveConfig});
  events_.record_refresh("backup_connected", "backup_mode");
  ZLOG_INFO(kLog, "connect flow: backup mode connected lines={}", n);
  OJson j = to_resp(lkgc::Connected{"auto", lkgc::Source::LiveConfig, false, false, std::nullopt}, lkgc::Telemetry{});
  j["backup"] = true;
  return j;
}

OJson Service::lkgc_status(std::string_view user_uuid) const {
  OJson j = OJson::object();
  for (const char* k : {"present", "slot", "fetched_at", "last_successful_connection_at", "verified_at", "node_count",
                        "last_working_tag", "client_version", "schema_version", "error", "key_backend"})
    j[k] = nullptr;
  j["present"] = false;
  j["node_count"] = 0;
  auto dir = paths::bootstrap_dir();
  j["key_backend"] = dir ? std::string(lkgc::platform_default_key(*dir)->backend_name()) : std::string("none");
  auto store = lkgc::open_store(dir);
  if (!store) {
    j["error"] = store.error();
    return j;
  }
  auto usable = store->load_usable(lkgc::account_hash(user_uuid));
  if (!usable) {
    if (!usable.error().is_missing()) j["error"] = usable.error().to_string();
    return j;
  }
  const auto& rec = usable->record;
  j["present"] = true;
  j["slot"] = std::string(lkgc::slot_name(usable->slot));
  j["fetched_at"] = rec.fetched_at;
  j["last_successful_connection_at"] = rec.last_successful_connection_at;
  j["verified_at"] = rec.verified_at;
  auto valid = lkgc::validate_config_json(rec.config_json);
  j["node_count"] = valid ? valid->node_tags.size() : 0;
  j["last_working_tag"] = opt_text(rec.last_working_tag);
  j["client_version"] = rec.client_version;
  j["schema_version"] = rec.schema_version;
  return j;
}

std::optional<std::string> Service::lkgc_config(std::string_view user_uuid) const {
  auto store = lkgc::open_store(paths::bootstrap_dir());
  if (!store) return std::nullopt;
  auto usable = store->load_usable(lkgc::account_hash(user_uuid));
  if (!usable) return std::nullopt;
  return usable->record.config_json;
}

Result<void, std::string> Service::lkgc_wipe() {
  auto dir = paths::bootstrap_dir();
  if (!dir) return fail(std::string("no data dir"));
  if (auto store = lkgc::open_store(dir)) {
    if (auto w = store->wipe(); !w) return fail(w.error().to_string());
  }
  if (auto d = lkgc::platform_default_key(*dir)->destroy(); !d) return fail(d.error().to_string());
  active_.clear();
  return {};
}

}  // namespace zorv::connectflow
