#include "postconnect/refresh.h"

#include <lkgc/runtime.h>
#include <lkgc/schema.h>
#include <lkgc/store.h>

#include <algorithm>
#include <thread>

#include "api/client.h"
#include "api/data_dir.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "singbox/check.h"
#include "singbox/engine.h"

namespace zorv::postconnect {

namespace {
constexpr const char* kLog = "zorvvpn_lib::postconnect";

std::int64_t subsec_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
}

std::uint32_t attempt_limit(const api::ClientConfig& config) {
  auto cfg = config.get();
  if (cfg && cfg->is_object()) {
    auto it = cfg->find("refresh_retry_attempts");
    if (it != cfg->end() && it->is_number_integer()) {
      auto n = it->get<std::int64_t>();
      if (n >= 1) return static_cast<std::uint32_t>(std::min<std::int64_t>(n, 6));
    }
  }
  return 3;
}

// The last line of the core's complaint, trimmed, at most 200 bytes and
// still whole characters.
std::string last_line(const std::string& err) {
  std::string s = err;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  auto nl = s.rfind('\n');
  if (nl != std::string::npos) s = s.substr(nl + 1);
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  if (s.size() > 200) {
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return s;
}
}  // namespace

std::string_view telemetry_text(RefreshOutcome o) {
  switch (o) {
    case RefreshOutcome::NotModified:
      return "not_modified";
    case RefreshOutcome::PendingSaved:
      return "pending_saved";
    case RefreshOutcome::Rejected:
      return "rejected";
    case RefreshOutcome::Unreachable:
      return "unreachable";
    case RefreshOutcome::Skipped:
      return "skipped";
  }
  return "skipped";
}

std::string_view debug_name(RefreshOutcome o) {
  switch (o) {
    case RefreshOutcome::NotModified:
      return "NotModified";
    case RefreshOutcome::PendingSaved:
      return "PendingSaved";
    case RefreshOutcome::Rejected:
      return "Rejected";
    case RefreshOutcome::Unreachable:
      return "Unreachable";
    case RefreshOutcome::Skipped:
      return "Skipped";
  }
  return "Skipped";
}

std::string_view to_string(RefreshReason r) {
  switch (r) {
    case RefreshReason::Connected:
      return "connected";
    case RefreshReason::AppStartConnected:
      return "app_start_connected";
    case RefreshReason::Stale:
      return "stale";
  }
  return "connected";
}

std::chrono::milliseconds jitter(std::chrono::milliseconds d, std::uint32_t pct) {
  const std::int64_t f = d.count() * static_cast<std::int64_t>(pct);
  if (f < 100) return d;
  const std::int64_t span = f / 100;
  const std::int64_t r = subsec_nanos() % (2 * span);
  return d + std::chrono::milliseconds(r - span);
}

Refresher::~Refresher() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lk, [this] { return tasks_ == 0; });
}

bool Refresher::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return !client_.clock().wait_for(cv_, lk, d, [this] { return stopping_; });
}

void Refresher::schedule_after_connect(RefreshArgs args) {
  const auto delay = std::chrono::seconds(5) + std::chrono::milliseconds(subsec_nanos() % 10000);
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    ++tasks_;
  }
  // The wait and the run block; the blocking pool holds them, never a runtime worker.
  runtime::spawn_blocking([this, args = std::move(args), delay] {
    if (wait_for(delay)) (void)run_refresh(args);
    std::lock_guard lk(mu_);
    --tasks_;
    cv_.notify_all();
  });
}

RefreshOutcome Refresher::run_refresh(const RefreshArgs& args) {
  bool expected = false;
  if (!refreshing_.compare_exchange_strong(expected, true)) {
    ZLOG_DEBUG(kLog, "post-connect refresh: 已有一个在跑, 跳过");
    return RefreshOutcome::Skipped;
  }
  // Released on every way out, an exception included.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{refreshing_};
  const std::string_view reason = to_string(args.reason);
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto r = try_once(args);
    if (auto* o = std::get_if<RefreshOutcome>(&r)) {
      if (record_) record_(telemetry_text(*o), reason);
      ZLOG_INFO(kLog, "post-connect refresh: reason={} attempt={} outcome={}", reason, attempt, debug_name(*o));
      return *o;
    }
    ZLOG_WARN(kLog, "post-connect refresh: reason={} attempt={} 失败: {}", reason, attempt, std::get<std::string>(r));
    if (attempt >= attempt_limit(client_.config())) {
      if (record_) record_(telemetry_text(RefreshOutcome::Unreachable), reason);
      return RefreshOutcome::Unreachable;
    }
    std::int64_t base = 30000;
    for (std::uint32_t i = 1; i < attempt; ++i) base *= 3;
    if (!wait_for(jitter(std::chrono::milliseconds(base), 20))) return RefreshOutcome::Unreachable;
  }
}

std::variant<RefreshOutcome, std::string> Refresher::try_once(const RefreshArgs& args) {
  auto store = lkgc::open_store(paths::bootstrap_dir());
  if (!store) return store.error();
  const std::string h = lkgc::account_hash(args.user_uuid);
  std::optional<std::string> etag;
  if (auto pending = store->load_pending(h); pending && pending->config_etag) {
    etag = pending->config_etag;
  } else if (auto current = store->load_slot(lkgc::Slot::Current, h)) {
    etag = current->config_etag;
  }
  auto result = client_.fetch_subscription_conditional(args.api_base, args.user_uuid, args.sub_url, etag);
  if (auto* f = std::get_if<api::ConditionalFailure>(&result)) return api::debug_text(f->error);
  const auto& fetched = std::get<api::ConditionalFetch>(result);
  if (std::holds_alternative<api::NotModified>(fetched)) return RefreshOutcome::NotModified;
  const auto& fresh = std::get<api::Fresh>(fetched);

  if (auto valid = lkgc::validate_config_json(fresh.body); !valid) {
    ZLOG_WARN(kLog, "CONFIG_REFRESH_REJECTED: schema {}", valid.error().to_string());
    return RefreshOutcome::Rejected;
  }
  auto port_or_1 = [](std::uint16_t p) { return p < 2 ? std::uint16_t{1} : p; };
  auto local =
      lkgc::ClientRuntimeConfig::system_proxy(port_or_1(engine_.listen_port()), port_or_1(engine_.clash_port()));
  auto assembled = lkgc::assemble(fresh.body, local);
  if (!assembled) {
    ZLOG_WARN(kLog, "CONFIG_REFRESH_REJECTED: assemble {}", assembled.error().to_string());
    return RefreshOutcome::Rejected;
  }
  auto checked = core_.empty() ? singbox::check_config(*assembled) : singbox::check_config(*assembled, core_);
  std::optional<std::string> check_error;
  if (!checked.ok()) {
    check_error = checked.error().outermost();
  } else if (!checked->success()) {
    check_error = "sing-box check 未通过: " + last_line(checked->err);
  }
  if (check_error) {
    ZLOG_WARN(kLog, "CONFIG_REFRESH_REJECTED: core check {}", *check_error);
    return RefreshOutcome::Rejected;
  }

  auto current = store->load_slot(lkgc::Slot::Current, h);
  if (!current) {
    ZLOG_WARN(kLog, "post-connect refresh: 没有 CURRENT, 不存 PENDING: {}", current.error().to_string());
    return RefreshOutcome::Rejected;
  }
  lkgc::LkgcFile record = *current;
  record.config_json = fresh.body;
  record.config_etag = fresh.etag;
  record.fetched_at = std::max<std::int64_t>(0, client_.clock().unix_seconds());
  if (auto saved = store->save_pending(std::move(record).sealed()); !saved) {
    ZLOG_WARN(kLog, "post-connect refresh: 写 PENDING 失败: {}", saved.error().to_string());
    return RefreshOutcome::Rejected;
  }
  return RefreshOutcome::PendingSaved;
}

}  // namespace zorv::postconnect
