#pragma once
// Records and a store in a private temp directory, shared by the store and
// flow tests.
#include "helpers.h"
#include "lkgc/schema.h"
#include "lkgc/store.h"

namespace lkgc::test {

inline std::string config_with(const std::vector<std::string>& nodes, bool with_auto = false,
                               const std::vector<std::string>& auto_members = {}) {
  nlohmann::json outs = nlohmann::json::array();
  if (with_auto) outs.push_back({{"tag", "auto"}, {"type", "urltest"}, {"outbounds", auto_members}});
  outs.push_back({{"tag", "select"}, {"type", "selector"}, {"outbounds", nodes}});
  for (const auto& n : nodes) outs.push_back({{"tag", n}, {"type", "shadowsocks"}, {"server", "198.51.100.1"}});
  outs.push_back({{"tag", "direct"}, {"type", "direct"}});
  return nlohmann::json{{"outbounds", outs}}.dump();
}

inline LkgcFile make_record(const std::string& account, const std::string& config,
                            std::optional<std::string> tag = std::nullopt, std::int64_t fetched_at = 1000) {
  LkgcFile r;
  r.client_version = "0.5.34";
  r.account_hash = account;
  r.generated_at = fetched_at;
  r.fetched_at = fetched_at;
  r.verified_at = fetched_at;
  r.last_successful_connection_at = fetched_at + 1;
  r.source_endpoint_kind = EndpointKind::Primary;
  r.config_json = config;
  r.last_working_tag = std::move(tag);
  return std::move(r).sealed();
}

struct StoreFixture {
  TempDir dir;
  Key key = fixed_key(42);
  Store store{dir.path(), key};
  std::string acct_a = account_hash("alice");
  std::string acct_b = account_hash("bob");

  bool has(std::string_view name) const { return fs::exists(dir.path() / std::string(name)); }
  Bytes raw(std::string_view name) const { return read_bytes(dir.path() / std::string(name)); }
  // The record inside a slot file, read without any account or integrity check.
  LkgcFile peek(std::string_view name) const {
    auto plain = open(key, raw(name));
    EXPECT_TRUE(plain.ok());
    auto r = LkgcFile::from_json(as_string(plain.value()));
    EXPECT_TRUE(r.ok());
    return r.value();
  }
  void put_plain(std::string_view name, std::string_view plaintext, const Key* k = nullptr) const {
    write_bytes(dir.path() / std::string(name), seal(k ? *k : key, plaintext));
  }
};

}  // namespace lkgc::test
