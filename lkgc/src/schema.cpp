#include "lkgc/schema.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/record.h"
#include "json_strict.h"
#include "lkgc/crypto.h"
#include "base/text.h"

namespace lkgc {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Every account hash of this client is salted with the same constant, so a
// record names its owner without storing the account id itself.
constexpr std::string_view kAccountSalt = "mapletree-salt9:";

constexpr std::array<std::string_view, 5> kEndpointNames = {"primary", "server_list", "seed_domain", "seed_ip",
                                                            "unknown"};

template <class T>
ojson opt(const std::optional<T>& v) {
  if (!v) return ojson(nullptr);
  return ojson(*v);
}

// ---- strict field readers ------------------------------------------------

struct FieldError {
  std::string text;
};

const json* find(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::string bad_type(std::string_view key, std::string_view want) {
  return "invalid type for `" + std::string(key) + "`: expected " + std::string(want);
}

bool read_u32(const json& v, std::uint32_t& out) {
  std::int64_t i = 0;
  if (!detail::read_i64(v, i) || i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return false;
  }
  out = static_cast<std::uint32_t>(i);
  return true;
}

}  // namespace

// ---- EndpointKind --------------------------------------------------------

std::string_view to_string(EndpointKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kEndpointNames.size() ? kEndpointNames[i] : kEndpointNames[4];
}

std::optional<EndpointKind> endpoint_kind_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kEndpointNames.size(); ++i) {
    if (kEndpointNames[i] == text) return static_cast<EndpointKind>(i);
  }
  return std::nullopt;
}

EndpointKind endpoint_kind_from_number(std::uint8_t number) {
  return number <= 4 ? static_cast<EndpointKind>(number) : EndpointKind::Unknown;
}

// ---- account hash and integrity -------------------------------------------

std::string account_hash(std::string_view account_id) {
  std::string input(kAccountSalt);
  input += zorv::text::trim_ws(account_id);
  return sha256_hex(input);
}

std::string compute_integrity(const LkgcFile& r) {
  struct MdDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init");
  static const unsigned char kSep = 0x1F;
  auto feed = [&](std::string_view field) {
    EVP_DigestUpdate(ctx.get(), field.data(), field.size());
    EVP_DigestUpdate(ctx.get(), &kSep, 1);
  };
  feed(std::to_string(r.schema_version));
  feed(r.account_hash);
  feed(std::to_string(r.generated_at));
  feed(std::to_string(r.fetched_at));
  feed(std::to_string(r.verified_at));
  feed(std::to_string(r.last_successful_connection_at));
  feed(r.config_json);
  feed(r.last_working_tag ? std::string_view(*r.last_working_tag) : std::string_view());
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) throw std::runtime_error("SHA-256 final");
  return to_hex(digest);
}

bool LkgcFile::integrity_ok() const { return integrity == compute_integrity(*this); }

LkgcFile LkgcFile::sealed() const& {
  LkgcFile copy = *this;
  return std::move(copy).sealed();
}

LkgcFile LkgcFile::sealed() && {
  integrity = compute_integrity(*this);
  return std::move(*this);
}

// ---- record JSON -----------------------------------------------------------

std::string LkgcFile::to_json() const {
  ojson sub = ojson::object();
  sub["sub_expire"] = opt(subscription.sub_expire);
  sub["notice"] = opt(subscription.notice);

  ojson j = ojson::object();
  j["schema_version"] = schema_version;
  j["client_version"] = client_version;
  j["account_hash"] = account_hash;
  j["generated_at"] = generated_at;
  j["fetched_at"] = fetched_at;
  j["verified_at"] = verified_at;
  j["last_successful_connection_at"] = last_successful_connection_at;
  j["source_endpoint_kind"] = std::string(lkgc::to_string(source_endpoint_kind));
  j["subscription"] = std::move(sub);
  j["config_json"] = config_json;
  j["last_working_tag"] = opt(last_working_tag);
  j["config_etag"] = opt(config_etag);
  j["integrity"] = integrity;
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

namespace {

// Rows of the stored record, in the order its reader has always judged them.
template <std::string LkgcFile::*M>
std::optional<std::string> string_row(std::string_view key, const json& v, LkgcFile& r) {
  if (!v.is_string()) return bad_type(key, "a string");
  r.*M = v.get<std::string>();
  return std::nullopt;
}

template <std::int64_t LkgcFile::*M>
std::optional<std::string> i64_row(std::string_view key, const json& v, LkgcFile& r) {
  if (!detail::read_i64(v, r.*M)) return bad_type(key, "a signed 64-bit integer");
  return std::nullopt;
}

std::optional<std::string> opt_string(std::string_view key, const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return bad_type(key, "a string or null");
  out = v.get<std::string>();
  return std::nullopt;
}

template <std::optional<std::string> LkgcFile::*M>
std::optional<std::string> opt_string_row(std::string_view key, const json& v, LkgcFile& r) {
  return opt_string(key, v, r.*M);
}

std::optional<std::string> schema_version_row(std::string_view key, const json& v, LkgcFile& r) {
  if (!read_u32(v, r.schema_version)) return bad_type(key, "an unsigned 32-bit integer");
  return std::nullopt;
}

std::optional<std::string> endpoint_kind_row(std::string_view key, const json& v, LkgcFile& r) {
  if (!v.is_string()) return bad_type(key, "a string");
  const std::string kind = v.get<std::string>();
  auto k = endpoint_kind_from_string(kind);
  if (!k) return "unknown variant `" + kind + "` for `" + std::string(key) + "`";
  r.source_endpoint_kind = *k;
  return std::nullopt;
}

std::optional<std::string> subscription_row(std::string_view key, const json& s, LkgcFile& r) {
  if (!s.is_object()) return bad_type(key, "an object");
  if (const json* e = find(s, "sub_expire"); e && !e->is_null()) {
    std::int64_t v = 0;
    if (!detail::read_i64(*e, v)) return bad_type("sub_expire", "a signed 64-bit integer or null");
    r.subscription.sub_expire = v;
  }
  if (const json* n = find(s, "notice")) return opt_string("notice", *n, r.subscription.notice);
  return std::nullopt;
}

using zorv::record::Presence;

constexpr zorv::record::Field<LkgcFile> kRecordFields[] = {
    {"schema_version", Presence::Required, schema_version_row},
    {"client_version", Presence::Required, string_row<&LkgcFile::client_version>},
    {"account_hash", Presence::Required, string_row<&LkgcFile::account_hash>},
    {"generated_at", Presence::Required, i64_row<&LkgcFile::generated_at>},
    {"fetched_at", Presence::Required, i64_row<&LkgcFile::fetched_at>},
    {"verified_at", Presence::Required, i64_row<&LkgcFile::verified_at>},
    {"last_successful_connection_at", Presence::Required, i64_row<&LkgcFile::last_successful_connection_at>},
    {"source_endpoint_kind", Presence::Required, endpoint_kind_row},
    {"subscription", Presence::Required, subscription_row},
    {"config_json", Presence::Required, string_row<&LkgcFile::config_json>},
    {"last_working_tag", Presence::Optional, opt_string_row<&LkgcFile::last_working_tag>},
    {"config_etag", Presence::Optional, opt_string_row<&LkgcFile::config_etag>},
    {"integrity", Presence::Required, string_row<&LkgcFile::integrity>},
};

}  // namespace

Result<LkgcFile, std::string> LkgcFile::from_json(std::string_view text) {
  auto doc = zorv::parse_strict(text);
  if (!doc) return err(doc.error().outermost());
  if (!doc->is_object()) return err(std::string("invalid type: expected a record object"));
  LkgcFile r;
  if (auto e = zorv::record::read(*doc, r, kRecordFields)) return err(std::move(*e));
  return r;
}

// ---- configuration validation ----------------------------------------------

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + zorv::text::debug_quote(*text) + ")";
}

std::string ConfigError::to_string() const {
  switch (kind) {
    case Kind::NotValidJson:
      return "not valid json: " + json_error;
    case Kind::NoOutbounds:
      return "no outbounds";
    case Kind::NoUsableNode:
      return "no usable node, server notice: " + debug_optional_text(notice);
    case Kind::NoSelectGroup:
      return "no select group";
  }
  return "no outbounds";
}

Result<ValidConfig, ConfigError> validate_config_json(std::string_view text) {
  std::string error;
  auto doc = detail::parse_generic(text, error);
  if (!doc) return err(ConfigError{ConfigError::Kind::NotValidJson, error, std::nullopt});

  const json* outbounds = doc->is_object() ? find(*doc, "outbounds") : nullptr;
  if (!outbounds || !outbounds->is_array() || outbounds->empty()) {
    return err(ConfigError{ConfigError::Kind::NoOutbounds, {}, std::nullopt});
  }

  ValidConfig out;
  std::optional<std::string> notice;
  bool has_select = false;
  for (const json& ob : *outbounds) {
    if (!ob.is_object()) continue;
    const json* tag_v = find(ob, "tag");
    const json* type_v = find(ob, "type");
    std::string tag = tag_v && tag_v->is_string() ? tag_v->get<std::string>() : std::string();
    std::string type = type_v && type_v->is_string() ? type_v->get<std::string>() : std::string();
    if (tag.empty()) continue;

    if (tag == "auto" && type == "urltest") {
      out.has_auto = true;
      if (const json* members = find(ob, "outbounds"); members && members->is_array()) {
        out.auto_members.clear();
        for (const json& m : *members) {
          if (m.is_string()) out.auto_members.push_back(m.get<std::string>());
        }
      }
      continue;
    }
    if (tag == "select" && type == "selector") {
      has_select = true;
      continue;
    }
    if (type == "dns" || type == "block" || type == "direct" || type == "urltest" || type == "selector") continue;
    const json* server = find(ob, "server");
    if (!server) continue;
    const json* port = find(ob, "server_port");
    if (server->is_string() && server->get_ref<const std::string&>() == "127.0.0.1" && port &&
        port->is_number_integer() && !port->is_number_float() &&
        ((port->is_number_unsigned() && port->get<std::uint64_t>() == 1) ||
         (!port->is_number_unsigned() && port->get<std::int64_t>() == 1))) {
      // A placeholder carries a server notice in its tag; it is never a line.
      notice = tag;
      continue;
    }
    if (tag.size() >= 3 && tag.compare(tag.size() - 3, 3, "-ws") == 0) continue;
    out.node_tags.push_back(std::move(tag));
  }

  if (out.node_tags.empty()) return err(ConfigError{ConfigError::Kind::NoUsableNode, {}, std::move(notice)});
  if (!has_select) return err(ConfigError{ConfigError::Kind::NoSelectGroup, {}, std::nullopt});
  return out;
}

}  // namespace lkgc
