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
inline constexpr std::int64_t kLedgerMaxAgeSecs = 1296000;    // 15 days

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

}  // namespace lkgc::n3
