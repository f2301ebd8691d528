#include "lkgc/flow.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace lkgc {

namespace {

constexpr std::string_view kGameSuffix = " \xC2\xB7 \xE6\xB8\xB8\xE6\x88\x8F";   // " · 游戏"
constexpr std::string_view kBoostSuffix = " \xC2\xB7 \xE5\x8A\xA0\xE9\x80\x9F";  // " · 加速"

// Texts of this flow, kept together because the front end and telemetry
// match on them.
constexpr std::string_view kNoLkgc = "no last-known-good configuration";
constexpr std::string_view kNoActiveNoLkgc = "no active config and no LKGC";
constexpr std::string_view kNoLkgcNodePassed = "no LKGC node passed egress check";
constexpr std::string_view kNoNodePassed = "no node passed egress check";
constexpr std::string_view kNoNodePassedIdentical = "no node passed egress check (LKGC identical)";
constexpr std::string_view kPlaceholderOnly = "placeholder only, no server notice";
constexpr std::string_view kNoUsableNode = "server returned no usable node";

Outcome failed(FailStage stage, std::string reason, Telemetry telemetry) {
  return Outcome{Failed{stage, std::move(reason)}, std::move(telemetry)};
}

std::optional<std::string> effective_preference(const ConnectRequest& request) {
  if (!request.preferred_tag || request.preferred_tag->empty() || *request.preferred_tag == "auto") {
    return std::nullopt;
  }
  return request.preferred_tag;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A stored record can carry any time; its age must not overflow.
std::int64_t age_of(std::int64_t now, std::int64_t fetched_at) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, fetched_at, &out)) {
    return fetched_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::string_view to_string(FailureClass cls) {
  switch (cls) {
    case FailureClass::Timeout:
      return "timeout";
    case FailureClass::ConnectRefused:
      return "connect_refused";
    case FailureClass::Dns:
      return "dns";
    case FailureClass::Tls:
      return "tls";
    case FailureClass::Other:
      return "other";
  }
  return "other";
}

std::string_view debug_name(FailureClass cls) {
  switch (cls) {
    case FailureClass::Timeout:
      return "Timeout";
    case FailureClass::ConnectRefused:
      return "ConnectRefused";
    case FailureClass::Dns:
      return "Dns";
    case FailureClass::Tls:
      return "Tls";
    case FailureClass::Other:
      return "Other";
  }
  return "Other";
}

std::string_view to_string(Source source) { return source == Source::LiveConfig ? "LIVE_CONFIG" : "LKGC"; }
std::string_view debug_name(Source source) { return source == Source::LiveConfig ? "LiveConfig" : "Lkgc"; }

std::string_view to_string(FailStage stage) {
  switch (stage) {
    case FailStage::ControlPlaneRejected:
      return "ControlPlaneRejected";
    case FailStage::NoLkgc:
      return "NoLkgc";
    case FailStage::LkgcUnusable:
      return "LkgcUnusable";
    case FailStage::CoreStart:
      return "CoreStart";
    case FailStage::NoNodeReachable:
      return "NoNodeReachable";
  }
  return "NoNodeReachable";
}

nlohmann::ordered_json Telemetry::to_json() const {
  using oj = nlohmann::ordered_json;
  oj j = oj::object();
  j["connection_source"] = connection_source ? oj(std::string(lkgc::to_string(*connection_source))) : oj(nullptr);
  j["controlplane_failure_reason"] =
      controlplane_failure_reason ? oj(std::string(lkgc::to_string(*controlplane_failure_reason))) : oj(nullptr);
  j["endpoint_attempt_count"] = endpoint_attempt_count;
  j["lkgc_age_secs"] = lkgc_age_secs ? oj(*lkgc_age_secs) : oj(nullptr);
  j["offline_connection_success"] = offline_connection_success;
  j["offline_connection_failure"] = offline_connection_failure;
  j["candidate_rejected"] = candidate_rejected ? oj(*candidate_rejected) : oj(nullptr);
  j["pending_rejected"] = pending_rejected;
  return j;
}

std::optional<std::string> line_tag_alias(std::string_view tag) {
  if (ends_with(tag, kGameSuffix)) {
    return std::string(tag.substr(0, tag.size() - kGameSuffix.size())) + std::string(kBoostSuffix);
  }
  if (ends_with(tag, kBoostSuffix)) {
    return std::string(tag.substr(0, tag.size() - kBoostSuffix.size())) + std::string(kGameSuffix);
  }
  return std::nullopt;
}

Outcome Flow::fail(Telemetry telemetry, std::string reason) {
  return failed(FailStage::NoNodeReachable, std::move(reason), std::move(telemetry));
}

std::optional<std::string> Flow::last_working_tag(std::string_view account_hash) const {
  auto usable = store_.load_usable(account_hash);
  if (!usable) return std::nullopt;
  return usable->record.last_working_tag;
}

std::vector<std::string> Flow::candidates(const ConnectRequest& request, const ValidConfig& config,
                                          const std::optional<std::string>& last_working_tag) {
  std::vector<std::string> list;
  auto add = [&list](const std::string& tag) {
    if (std::find(list.begin(), list.end(), tag) == list.end()) list.push_back(tag);
  };
  auto add_with_twin = [&](const std::string& tag) {
    add(tag);
    if (auto twin = line_tag_alias(tag)) add(*twin);
  };
  if (auto preferred = effective_preference(request)) {
    add_with_twin(*preferred);
    if (config.has_auto) add("auto");
  }
  if (last_working_tag && *last_working_tag != "auto") add_with_twin(*last_working_tag);
  if (config.has_auto) add("auto");
  for (const auto& m : config.auto_members) add(m);
  for (const auto& n : config.node_tags) add(n);
  return list;
}

std::optional<BringUpResult> Flow::bring_up(const ConnectRequest& request, const ValidConfig& config,
                                            const std::optional<std::string>& last_working_tag) {
  const auto preferred = effective_preference(request);
  const auto preferred_twin = preferred ? line_tag_alias(*preferred) : std::nullopt;
  const std::uint32_t n = std::max<std::uint32_t>(1, request.preferred_egress_attempts);

  for (const std::string& tag : candidates(request, config, last_working_tag)) {
    if (!core_.select(tag)) continue;
    const bool is_preferred = preferred && (tag == *preferred || (preferred_twin && tag == *preferred_twin));
    const std::uint32_t attempts = is_preferred ? n : 1;
    for (std::uint32_t i = 0; i < attempts; ++i) {
      if (core_.egress_ok()) return BringUpResult{tag, preferred ? !is_preferred : false};
    }
  }
  return std::nullopt;
}

Outcome Flow::connect(const ConnectRequest& request) {
  Telemetry telemetry;
  auto fetched = control_plane_.fetch_config(request.fetch_timeout);
  if (!fetched) {
    if (const auto* rejected = std::get_if<FetchRejected>(&fetched.error())) {
      // The control plane answered and said no: a stored copy must not
      // override a refusal (expired account, banned device).
      return failed(FailStage::ControlPlaneRejected,
                    "http " + std::to_string(rejected->status) + ": " + rejected->message, Telemetry{});
    }
    const auto& unreachable = std::get<FetchUnreachable>(fetched.error());
    telemetry.endpoint_attempt_count = unreachable.attempts;
    telemetry.controlplane_failure_reason = unreachable.cls;
    return offline_survival(request, std::move(telemetry), true);
  }
  telemetry.endpoint_attempt_count = fetched->attempts;
  return try_candidate(request, std::move(fetched).value(), std::move(telemetry));
}

Outcome Flow::try_candidate(const ConnectRequest& request, Fetched fetched, Telemetry telemetry) {
  const std::int64_t fetch_time = clock_.now();

  auto valid = validate_config_json(fetched.config_json);
  if (!valid) {
    const ConfigError& e = valid.error();
    if (e.kind == ConfigError::Kind::NoUsableNode) {
      std::string_view server_notice = fetched.notice ? zorv::text::trim_ws(*fetched.notice) : std::string_view();
      if (!server_notice.empty()) {
        return failed(FailStage::ControlPlaneRejected, e.notice ? *e.notice : std::string(server_notice),
                      std::move(telemetry));
      }
      telemetry.candidate_rejected = std::string(kPlaceholderOnly);
      Outcome offline = offline_survival(request, std::move(telemetry), true);
      if (const Failed* f = offline.as_failed(); f && f->stage == FailStage::NoLkgc) {
        return fail(std::move(offline.telemetry), e.notice ? *e.notice : std::string(kNoUsableNode));
      }
      return offline;
    }
    telemetry.candidate_rejected = "invalid: " + e.to_string();
    return offline_survival(request, std::move(telemetry), true);
  }

  if (auto started = core_.start(fetched.config_json); !started) {
    telemetry.candidate_rejected = "core start: " + started.error();
    Outcome offline = offline_survival(request, std::move(telemetry), true);
    // The control plane has just answered: without a usable stored copy the
    // core's own start error (a missing or refused executable) says what is
    // wrong, where "no stored configuration" would send the user to check the
    // network.
    if (const Failed* f = offline.as_failed();
        f && (f->stage == FailStage::NoLkgc || f->stage == FailStage::LkgcUnusable)) {
      return failed(FailStage::CoreStart, started.error(), std::move(offline.telemetry));
    }
    return offline;
  }

  const auto lwt = last_working_tag(request.account_hash);
  auto passed = bring_up(request, valid.value(), lwt);
  if (!passed) {
    core_.stop();
    telemetry.candidate_rejected = std::string(kNoNodePassed);
    auto usable = store_.load_usable(request.account_hash);
    if (usable && usable->record.config_json == fetched.config_json) {
      // The stored copy is this very configuration: it would fail the same way.
      return fail(std::move(telemetry), std::string(kNoNodePassedIdentical));
    }
    Outcome offline = offline_survival(request, std::move(telemetry), true);
    // The control plane answered and its lines refused: without a usable
    // stored copy that is the answer, not "cannot reach the server".
    if (const Failed* f = offline.as_failed();
        f && (f->stage == FailStage::NoLkgc || f->stage == FailStage::LkgcUnusable)) {
      return fail(std::move(offline.telemetry), std::string(kNoNodePassed));
    }
    return offline;
  }

  LkgcFile record;
  record.schema_version = SCHEMA_VERSION;
  record.client_version = request.client_version;
  record.account_hash = request.account_hash;
  record.generated_at = fetch_time;
  record.fetched_at = fetch_time;
  record.verified_at = fetch_time;
  record.last_successful_connection_at = clock_.now();
  record.source_endpoint_kind = fetched.endpoint_kind;
  record.subscription = SubscriptionState{fetched.sub_expire, fetched.notice};
  record.config_json = std::move(fetched.config_json);
  record.last_working_tag = passed->tag;
  record.config_etag = std::nullopt;
  record = std::move(record).sealed();

  const bool promoted = store_.promote(record).ok();
  telemetry.connection_source = Source::LiveConfig;
  return Outcome{Connected{passed->tag, Source::LiveConfig, passed->rescued, promoted, std::nullopt},
                 std::move(telemetry)};
}

Outcome Flow::offline_survival(const ConnectRequest& request, Telemetry telemetry, bool allow_pending) {
  const std::int64_t now = clock_.now();

  std::optional<LkgcFile> record;
  Slot slot = Slot::Current;
  if (allow_pending) {
    if (auto pending = store_.load_slot(Slot::Pending, request.account_hash)) {
      record = std::move(pending).value();
      slot = Slot::Pending;
    }
  }
  if (!record) {
    auto usable = store_.load_usable(request.account_hash);
    if (!usable) {
      if (usable.error().is_missing()) return failed(FailStage::NoLkgc, std::string(kNoLkgc), std::move(telemetry));
      return failed(FailStage::LkgcUnusable, usable.error().to_string(), std::move(telemetry));
    }
    record = std::move(usable->record);
    slot = usable->slot;
  }

  telemetry.lkgc_age_secs = age_of(now, record->fetched_at);

  auto valid = validate_config_json(record->config_json);
  if (!valid) return failed(FailStage::LkgcUnusable, valid.error().to_string(), std::move(telemetry));

  if (auto started = core_.start(record->config_json); !started) {
    return failed(FailStage::CoreStart, started.error(), std::move(telemetry));
  }

  auto passed = bring_up(request, valid.value(), record->last_working_tag);
  if (!passed) {
    core_.stop();
    if (slot == Slot::Pending) {
      // A PENDING copy that carries no traffic is dropped and never retried in
      // this connect, even when its file could not be removed.
      store_.clear_pending();
      telemetry.pending_rejected = true;
      return offline_survival(request, telemetry, false);
    }
    telemetry.offline_connection_failure = true;
    return fail(std::move(telemetry), std::string(kNoLkgcNodePassed));
  }

  LkgcFile updated = *record;
  updated.last_working_tag = passed->tag;
  updated.last_successful_connection_at = clock_.now();
  updated = std::move(updated).sealed();
  if (slot == Slot::Pending) {
    // Only a PENDING copy that is safely installed as CURRENT may go: dropping
    // it after a failed promotion would lose the configuration that just
    // carried traffic.
    if (store_.promote(updated)) store_.clear_pending();
  } else {
    (void)store_.update_current(updated);
  }

  telemetry.connection_source = Source::Lkgc;
  telemetry.offline_connection_success = true;
  return Outcome{Connected{passed->tag, Source::Lkgc, passed->rescued, false, slot}, std::move(telemetry)};
}

Outcome Flow::reconnect_current(const ConnectRequest& request, const std::optional<ActiveConfig>& active) {
  Telemetry telemetry;
  std::string text;
  Source source = Source::Lkgc;
  std::optional<Slot> slot;
  if (active) {
    text = active->config_json;
    source = active->source;
  } else {
    auto usable = store_.load_usable(request.account_hash);
    if (!usable) {
      if (usable.error().is_missing()) return failed(FailStage::NoLkgc, std::string(kNoActiveNoLkgc), telemetry);
      return failed(FailStage::LkgcUnusable, usable.error().to_string(), telemetry);
    }
    text = std::move(usable->record.config_json);
    source = Source::Lkgc;
    slot = usable->slot;
  }

  auto valid = validate_config_json(text);
  if (!valid) return failed(FailStage::LkgcUnusable, valid.error().to_string(), telemetry);

  core_.stop();
  if (auto started = core_.start(text); !started) return failed(FailStage::CoreStart, started.error(), telemetry);

  const auto lwt = last_working_tag(request.account_hash);
  auto passed = bring_up(request, valid.value(), lwt);
  if (!passed) {
    core_.stop();
    return failed(FailStage::NoNodeReachable, std::string(kNoNodePassed), telemetry);
  }
  telemetry.connection_source = source;
  return Outcome{Connected{passed->tag, source, passed->rescued, false, slot}, telemetry};
}

}  // namespace lkgc
