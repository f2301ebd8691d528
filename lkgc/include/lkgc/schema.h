#pragma once
// The stored last-known-good record, the account hash, the integrity digest and
// the check that a subscription configuration is usable at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lkgc/result.h"

namespace lkgc {

inline constexpr std::uint32_t SCHEMA_VERSION = 1;

// Kind of control-plane base that served a configuration (the number is the
// control-plane client's; the record stores the name).
enum class EndpointKind : std::uint8_t {
  Primary = 0,
  ServerList = 1,
  SeedDomain = 2,
  SeedIp = 3,
  Unknown = 4,
};
// "primary", "server_list", "seed_domain", "seed_ip", "unknown".
std::string_view to_string(EndpointKind kind);
std::optional<EndpointKind> endpoint_kind_from_string(std::string_view text);
// Numbers above 4 map to Unknown.
EndpointKind endpoint_kind_from_number(std::uint8_t number);

struct SubscriptionState {
  std::optional<std::int64_t> sub_expire;
  std::optional<std::string> notice;
  bool operator==(const SubscriptionState&) const = default;
};

struct LkgcFile {
  std::uint32_t schema_version = SCHEMA_VERSION;
  std::string client_version;
  std::string account_hash;
  std::int64_t generated_at = 0;
  std::int64_t fetched_at = 0;
  std::int64_t verified_at = 0;
  std::int64_t last_successful_connection_at = 0;
  EndpointKind source_endpoint_kind = EndpointKind::Unknown;
  SubscriptionState subscription;
  std::string config_json;
  std::optional<std::string> last_working_tag;
  std::optional<std::string> config_etag;
  std::string integrity;

  // True when `integrity` equals compute_integrity(*this), byte for byte.
  bool integrity_ok() const;
  // The same record with `integrity` recomputed; call after the last change.
  [[nodiscard]] LkgcFile sealed() const&;
  [[nodiscard]] LkgcFile sealed() &&;

  // Compact JSON, keys in declared order, every key written (null if absent).
  std::string to_json() const;
  // Strict reader: any key order, unknown keys ignored, a repeated key, a
  // missing required key or a value of the wrong type is an error (its text).
  static Result<LkgcFile, std::string> from_json(std::string_view text);

  bool operator==(const LkgcFile&) const = default;
};

// SHA-256 over "schema_version, account_hash, generated_at, fetched_at,
// verified_at, last_successful_connection_at, config_json, last_working_tag",
// each followed by 0x1F; lower-case hex.
std::string compute_integrity(const LkgcFile& record);

// Lower-case hex SHA-256 of the salt followed by the trimmed account id.
std::string account_hash(std::string_view account_id);

struct ValidConfig {
  std::vector<std::string> node_tags;     // usable lines, outbound order
  std::vector<std::string> auto_members;  // members of the "auto" urltest group
  bool has_auto = false;
  bool operator==(const ValidConfig&) const = default;
};

struct ConfigError {
  enum class Kind { NotValidJson, NoOutbounds, NoUsableNode, NoSelectGroup };
  Kind kind;
  std::string json_error{};             // NotValidJson: the JSON reader's text
  std::optional<std::string> notice{};  // NoUsableNode: the placeholder's tag

  // "not valid json: {}", "no outbounds", "no usable node, server notice: {}"
  // (None / Some("...")), "no select group".
  std::string to_string() const;
};

Result<ValidConfig, ConfigError> validate_config_json(std::string_view text);

// Renders an optional text the way the notice appears inside ConfigError's
// text: None, or Some("...") with quotes, backslashes and control characters
// escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace lkgc
