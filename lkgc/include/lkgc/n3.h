#pragma once
// Pure N3 line-statistics records and helpers; the file access and its lock
// belong to the application.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lkgc/flow.h"

namespace lkgc::n3 {

inline constexpr std::int64_t kRevisionMaxAgeSecs = 2592000;  // 30 days
inline constexpr std::size_t kMaxRevisions = 32;
inline constexpr std::int64_t kLedgerMaxAgeSecs = 1296000;  // 15 days

inline constexpr std::string_view kRevisionsFile = "n3-revisions.json";
inline constexpr std::string_view kLedgerFile = "n3-ledger.json";

struct LineInfo {
  std::optional<std::string> pid;  // left out when absent
  std::string protocol;
  std::optional<std::string> role;  // left out when absent
  bool operator==(const LineInfo&) const = default;
};

struct RevisionMeta {
  std::map<std::string, LineInfo> lines;
  std::int64_t seen_at = 0;
  bool operator==(const RevisionMeta&) const = default;
};

struct RevisionStore {
  std::map<std::string, RevisionMeta> revisions;

  // Drops revisions older than 30 days, then the oldest beyond 32.
  void prune(std::int64_t now);
  // Compact JSON, maps in byte order, no trailing newline.
  std::string to_json() const;
  // The empty store for anything that is not a readable store.
  static RevisionStore from_json(std::string_view text);
  // Stores the labelled lines of `config_text` (path ids from the path-map
  // header, roles from the line-roles header) under its revision at `now`,
  // then prunes; nothing changes when neither header gives an entry. Returns
  // the revision either way.
  std::string record(std::string_view config_text, const std::optional<std::string>& path_map,
                     const std::optional<std::string>& line_roles, std::int64_t now);
  // Line tag -> role for the lines of that configuration's revision that have one.
  std::unordered_map<std::string, std::string> roles_for(std::string_view config_text) const;
  bool operator==(const RevisionStore&) const = default;
};

struct Ledger {
  std::map<std::string, std::int64_t> uploaded;

  // Marks the keys at `now`, then drops entries older than 15 days.
  void mark(const std::vector<std::string>& keys, std::int64_t now);
  std::string to_json() const;
  static Ledger from_json(std::string_view text);
  bool operator==(const Ledger&) const = default;
};

// A "1;"-versioned header list of "<8 hex digits><sep><value>" entries split
// at ','; entries that do not fit are left out, a later key wins.
std::unordered_map<std::string, std::string> parse_keyed(std::string_view header, char sep);

// First 4 bytes of SHA-256 of the tag, 8 lower-case hex digits.
std::string line_id(std::string_view tag);
// First 16 bytes of SHA-256 of the configuration text, 32 lower-case hex digits.
std::string config_revision(std::string_view config_text);
// Line tag -> outbound type for every outbound with a text tag and type and a
// non-empty text "server"; empty for anything unreadable.
std::unordered_map<std::string, std::string> outbound_types(std::string_view config_text);
// 16 random bytes as 32 lower-case hex digits.
std::string new_event_id();

struct ResultClass {
  std::string cls;                    // "CONNECTED", "ENTITLEMENT_DENIED", ...
  std::optional<std::string> detail;  // the stage name of a failure
  bool operator==(const ResultClass&) const = default;
};
ResultClass connect_result_class(const Outcome& outcome);

// The outcome counts and measures of one observation window: what the core
// serves is what goes up, so both records carry them from here.
struct WindowCounts {
  std::uint32_t n_success = 0, n_timeout = 0, n_dial_error = 0, n_http_error = 0, n_cancelled = 0, n_unknown = 0,
                n_core_no_result = 0;
  std::optional<std::int32_t> delay_p50_ms, delay_p90_ms;
  std::int64_t uptime_sec = 0;
  std::uint64_t loss_dropped = 0;
  bool loss_core_restart = false;
  std::uint64_t loss_late = 0;
};

// One finished observation window of one line against one probe target, as
// the core's controller serves it.
struct LocalWindow : WindowCounts {
  std::string tag;
  std::string link;
  std::string probe_version;
  std::int64_t window_start = 0;
  std::int64_t window_seconds = 0;
  std::string config_revision;
};

struct Snapshot {
  bool enabled = false;
  std::string revision;
  std::optional<std::string> save_error;
  std::vector<LocalWindow> windows;
  // None, with `error` set, for a text that is not a snapshot (a repeated or
  // missing required member, a wrong type or range).
  static std::optional<Snapshot> from_json(std::string_view text, std::string& error);
};

inline constexpr std::string_view kProbeVersion = "client-urltest/2";
inline constexpr std::int64_t kWindowSeconds = 21600;
inline constexpr std::size_t kUploadChunk = 200;

struct UploadSummary : WindowCounts {
  std::string probe_version;
  std::int64_t window_start = 0;
  std::int64_t window_seconds = 0;
  std::string config_revision;
  std::string pid;
  std::string protocol;
  std::string target_id;
  // The ledger's key: "probe_version|config_revision|pid|protocol|window_start|window_seconds|target_id".
  std::string key() const;
};

struct Skipped {
  std::uint32_t unknown_version = 0, no_revision_meta = 0, unmapped_tag = 0, unregistered_target = 0,
                already_uploaded = 0;
  // "Skipped { unknown_version: 0, ... }".
  std::string to_string() const;
};

struct Batch {
  std::vector<UploadSummary> summaries;
  Skipped skipped;
};

// Each window either becomes a summary (in window order) or is counted once in
// `skipped`. `targets` maps target id to link.
Batch build_batch(const std::vector<LocalWindow>& windows, const RevisionStore& store,
                  const std::map<std::string, std::string>& targets, const Ledger& ledger);

// {"client_version", "platform", "summaries"}, every object's keys in byte order.
nlohmann::json upload_body(std::string_view platform, std::string_view client_version,
                           const std::vector<UploadSummary>& summaries);

}  // namespace lkgc::n3
