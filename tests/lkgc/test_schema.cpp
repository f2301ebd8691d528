// Stored record, account hash, integrity digest and configuration validation.
#include "helpers.h"
#include "lkgc/schema.h"

namespace lkgc::test {
namespace {

LkgcFile sample_record() {
  LkgcFile r;
  r.client_version = "0.5.34";
  r.account_hash = account_hash("user-1");
  r.generated_at = 1700000000;
  r.fetched_at = 1700000001;
  r.verified_at = -5;
  r.last_successful_connection_at = 1700000100;
  r.source_endpoint_kind = EndpointKind::SeedIp;
  r.subscription = {1800000000, "维护通知"};
  r.config_json = "{\"outbounds\":[{\"tag\":\"香港 01 · 游戏\",\"server\":\"h\"}]}\n";
  r.last_working_tag = "香港 01 · 游戏";
  r.config_etag = "W/\"abc\"";
  return std::move(r).sealed();
}

// The account hash against Python's hashlib over the same salted input.
TEST(AccountHash, MatchesIndependentDigestAndTrims) {
  const std::vector<std::string> ids = {"user-1", "2f0b1c1e-8d6a-4a6b-9d43-1c1d2e3f4a5b", "用户甲", "42"};
  std::vector<std::vector<std::string>> requests;
  for (const auto& id : ids) requests.push_back({"account-hash", id});
  const auto reference = run_reference(requests);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    const std::string ours = account_hash(id);
    EXPECT_EQ(ours, reference[i].out) << id;
    EXPECT_EQ(ours.size(), 64u);
    EXPECT_EQ(ours.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Surrounding white space, ASCII or not, names the same account.
    EXPECT_EQ(account_hash("  " + id + "\n"), ours);
    EXPECT_EQ(account_hash("\t" + id + "\xE3\x80\x80"), ours);  // trailing ideographic space
  }
  EXPECT_NE(account_hash("user-1"), account_hash("user-2"));
}

// The integrity digest against Python's hashlib over the record's own JSON.
TEST(Integrity, MatchesIndependentDigest) {
  TempDir dir;
  LkgcFile none_tag = sample_record();
  none_tag.last_working_tag.reset();
  const std::vector<LkgcFile> records = {sample_record(), std::move(none_tag).sealed()};
  std::vector<std::vector<std::string>> requests;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const fs::path file = dir / ("record" + std::to_string(i) + ".json");
    write_text(file, records[i].to_json());
    requests.push_back({"integrity", file.string()});
  }
  const auto reference = run_reference(requests);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const LkgcFile& r = records[i];
    EXPECT_EQ(r.integrity, reference[i].out);
    EXPECT_TRUE(r.integrity_ok());
  }
}

TEST(Integrity, NullAndEmptyTagDigestAlike) {
  LkgcFile a = sample_record();
  a.last_working_tag.reset();
  LkgcFile b = sample_record();
  b.last_working_tag = "";
  EXPECT_EQ(compute_integrity(a), compute_integrity(b));
}

TEST(Integrity, CoveredAndUncoveredFields) {
  struct Case {
    const char* name;
    void (*change)(LkgcFile&);
    bool still_ok;
  };
  const Case cases[] = {
      {"config_etag", [](LkgcFile& r) { r.config_etag = "other"; }, true},
      {"client_version", [](LkgcFile& r) { r.client_version = "9.9.9"; }, true},
      {"subscription", [](LkgcFile& r) { r.subscription = {}; }, true},
      {"source_endpoint_kind", [](LkgcFile& r) { r.source_endpoint_kind = EndpointKind::Primary; }, true},
      {"schema_version", [](LkgcFile& r) { r.schema_version = 2; }, false},
      {"account_hash", [](LkgcFile& r) { r.account_hash[0] = r.account_hash[0] == 'a' ? 'b' : 'a'; }, false},
      {"generated_at", [](LkgcFile& r) { r.generated_at += 1; }, false},
      {"fetched_at", [](LkgcFile& r) { r.fetched_at += 1; }, false},
      {"verified_at", [](LkgcFile& r) { r.verified_at = 5; }, false},  // sign only
      {"last_successful_connection_at", [](LkgcFile& r) { r.last_successful_connection_at -= 1; }, false},
      {"config_json one byte", [](LkgcFile& r) { r.config_json.back() = ' '; }, false},
      {"last_working_tag", [](LkgcFile& r) { r.last_working_tag = "香港 01 · 加速"; }, false},
  };
  for (const auto& c : cases) {
    LkgcFile r = sample_record();
    c.change(r);
    EXPECT_EQ(r.integrity_ok(), c.still_ok) << c.name;
    EXPECT_TRUE(r.sealed().integrity_ok()) << c.name;
  }
}

TEST(Record, WrittenInDeclaredOrderAndReadBack) {
  LkgcFile r = sample_record();
  r.last_working_tag.reset();
  r.config_etag.reset();
  r.subscription = {};
  r = std::move(r).sealed();
  const std::string text = r.to_json();
  EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump());  // compact
  const char* order[] = {"schema_version",
                         "client_version",
                         "account_hash",
                         "generated_at",
                         "fetched_at",
                         "verified_at",
                         "last_successful_connection_at",
                         "source_endpoint_kind",
                         "subscription",
                         "config_json",
                         "last_working_tag",
                         "config_etag",
                         "integrity"};
  std::size_t pos = 0;
  for (const char* k : order) {
    std::size_t at = text.find("\"" + std::string(k) + "\":", pos);
    ASSERT_NE(at, std::string::npos) << k;
    pos = at;
  }
  EXPECT_NE(text.find("\"subscription\":{\"sub_expire\":null,\"notice\":null}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"source_endpoint_kind\":\"seed_ip\""), std::string::npos);
  EXPECT_NE(text.find("\"last_working_tag\":null,\"config_etag\":null"), std::string::npos);
  auto back = LkgcFile::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), r);
  EXPECT_EQ(LkgcFile::from_json(sample_record().to_json()).value(), sample_record());
}

// The strict reader: which documents are readable.
TEST(Record, StrictReaderTable) {
  const std::string base = sample_record().to_json();
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  auto without = [&](const std::string& key) {
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(base);
    j.erase(key);
    return j.dump();
  };
  struct Case {
    std::string name, text;
    bool readable;
  };
  std::vector<Case> cases = {
      {"as written", base, true},
      {"unknown key", with("{\"schema_version\"", "{\"extra\":[1,{\"x\":2}],\"schema_version\""), true},
      {"keys reordered", nlohmann::json::parse(base).dump(), true},
      {"duplicate key", with("{\"schema_version\":1", "{\"schema_version\":1,\"schema_version\":1"), false},
      {"duplicate in subscription", with("\"sub_expire\":", "\"notice\":null,\"sub_expire\":"), false},
      {"last_working_tag missing", without("last_working_tag"), true},
      {"config_etag missing", without("config_etag"), true},
      {"subscription keys missing", with("{\"sub_expire\":1800000000,\"notice\":\"维护通知\"}", "{}"), true},
      {"integrity missing", without("integrity"), false},
      {"config_json missing", without("config_json"), false},
      {"subscription missing", without("subscription"), false},
      {"time as float", with("\"fetched_at\":1700000001", "\"fetched_at\":1700000001.0"), false},
      {"time as string", with("\"fetched_at\":1700000001", "\"fetched_at\":\"1700000001\""), false},
      {"time beyond i64", with("\"fetched_at\":1700000001", "\"fetched_at\":9223372036854775808"), false},
      {"time at i64 max", with("\"fetched_at\":1700000001", "\"fetched_at\":9223372036854775807"), true},
      {"negative schema", with("\"schema_version\":1", "\"schema_version\":-1"), false},
      {"schema beyond u32", with("\"schema_version\":1", "\"schema_version\":4294967296"), false},
      {"unknown endpoint kind", with("\"seed_ip\"", "\"seed\""), false},
      {"tag as number", with("\"last_working_tag\":\"香港 01 · 游戏\"", "\"last_working_tag\":7"), false},
      {"not an object", "[1,2]", false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    auto r = LkgcFile::from_json(c.text);
    EXPECT_EQ(r.ok(), c.readable) << c.name << ": " << (r.ok() ? std::string("read") : r.error());
  }
}

// Validation of subscription configurations.
TEST(Validate, Table) {
  const std::string select = R"({"tag":"select","type":"selector","outbounds":["a"]})";
  struct Case {
    std::string name, config;
    std::string error;  // empty: valid
    std::vector<std::string> nodes{};
    std::vector<std::string> auto_members{};
    bool has_auto = false;
  };
  std::vector<Case> cases = {
      {"not json", "nope", "not valid json: "},
      {"empty outbounds", R"({"outbounds":[]})", "no outbounds"},
      {"outbounds object", R"({"outbounds":{"a":1}})", "no outbounds"},
      {"top-level list", R"([{"outbounds":[1]}])", "no outbounds"},
      {"placeholder with notice",
       R"({"outbounds":[{"tag":"请续费","type":"shadowsocks","server":"127.0.0.1","server_port":1},)" + select +
           R"(,{"tag":"direct","type":"direct"}]})",
       "no usable node, server notice: Some(\"请续费\")"},
      {"no placeholder", R"({"outbounds":[)" + select + R"(,{"tag":"direct","type":"direct"}]})",
       "no usable node, server notice: None"},
      {"later placeholder wins, escaped",
       R"({"outbounds":[{"tag":"one","server":"127.0.0.1","server_port":1},{"tag":"say \"hi\"\\\n\t","server":"127.0.0.1","server_port":1}]})",
       "no usable node, server notice: Some(\"say \\\"hi\\\"\\\\\\n\\t\")"},
      {"no node and no select", R"({"outbounds":[{"tag":"x","type":"direct"}]})",
       "no usable node, server notice: None"},
      {"node without select", R"({"outbounds":[{"tag":"hk","type":"vless","server":"h"}]})", "no select group"},
      {"select of wrong type", R"({"outbounds":[{"tag":"hk","server":"h"},{"tag":"select","type":"urltest"}]})",
       "no select group"},
      {"one node", R"({"outbounds":[{"tag":"hk","type":"vless","server":"h"},)" + select + "]}", "", {"hk"}},
      {"ws tag and serverless skipped",
       R"({"outbounds":[{"tag":"hk-ws","server":"h"},{"tag":"jp","type":"vmess"},{"tag":"sg","server":"s"},)" + select +
           "]}",
       "",
       {"sg"}},
      {"port 2 is a node",
       R"({"outbounds":[{"tag":"p2","server":"127.0.0.1","server_port":2},)" + select + "]}",
       "",
       {"p2"}},
      {"port 1.0 is a node",
       R"({"outbounds":[{"tag":"p1f","server":"127.0.0.1","server_port":1.0},)" + select + "]}",
       "",
       {"p1f"}},
      {"group types never nodes",
       R"({"outbounds":[{"tag":"d","type":"dns","server":"x"},{"tag":"b","type":"block","server":"x"},{"tag":"u","type":"urltest","server":"x"},{"tag":"s","type":"selector","server":"x"},{"tag":"n","server":"x"},)" +
           select + "]}",
       "",
       {"n"}},
      {"untagged and non-objects skipped",
       R"({"outbounds":[1,"x",{"server":"h"},{"tag":5,"server":"h"},{"tag":"ok","server":"h"},)" + select + "]}",
       "",
       {"ok"}},
      {"auto group, last array wins, duplicates kept",
       R"({"outbounds":[{"tag":"auto","type":"urltest","outbounds":["a"]},{"tag":"a","server":"x"},{"tag":"auto","type":"urltest","outbounds":["b",3,"a"]},{"tag":"auto","type":"urltest"},{"tag":"a","server":"y"},)" +
           select + "]}",
       "",
       {"a", "a"},
       {"b", "a"},
       true},
  };
  for (const auto& c : cases) {
    auto r = validate_config_json(c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->node_tags, c.nodes) << c.name;
      EXPECT_EQ(r->auto_members, c.auto_members) << c.name;
      EXPECT_EQ(r->has_auto, c.has_auto) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      const std::string text = r.error().to_string();
      if (c.name == "not json") {
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        EXPECT_GT(text.size(), c.error.size());
      } else {
        EXPECT_EQ(text, c.error) << c.name;
      }
    }
  }
}

TEST(Validate, NoticeRendering) {
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
  EXPECT_EQ(debug_optional_text(std::string("a\0b\r", 4)), "Some(\"a\\0b\\r\")");
  EXPECT_EQ(debug_optional_text(std::string("\x01\x7f")), "Some(\"\\u{1}\\u{7f}\")");
  EXPECT_EQ(debug_optional_text(std::string("zero\xE2\x80\x8Bwidth 'q' 通知")),
            "Some(\"zero\\u{200b}width 'q' 通知\")");
  // Spaces other than the ASCII one do not print as themselves either.
  EXPECT_EQ(debug_optional_text(std::string("\xE3\x80\x80续费\xC2\xA0通知 x\xE2\x80\xAF")),
            "Some(\"\\u{3000}续费\\u{a0}通知 x\\u{202f}\")");
}

TEST(EndpointKindNames, NumbersAndTexts) {
  const char* names[] = {"primary", "server_list", "seed_domain", "seed_ip", "unknown"};
  for (std::uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(to_string(endpoint_kind_from_number(i)), names[i]);
    EXPECT_EQ(endpoint_kind_from_string(names[i]), endpoint_kind_from_number(i));
  }
  EXPECT_EQ(endpoint_kind_from_number(200), EndpointKind::Unknown);
  EXPECT_FALSE(endpoint_kind_from_string("Primary").has_value());
}

}  // namespace
}  // namespace lkgc::test
