#include <gtest/gtest.h>

#include "commands/records.h"
#include "singbox/probes.h"

using namespace zorv;
using namespace zorv::commands;
using singbox::ProbeResult;
using singbox::SiteProbe;

TEST(ConnectArgs, AcceptedShapes) {
  struct Case {
    const char* json;
    const char* config;
    bool tun;
  } cases[] = {
      {R"({"config_json":"{}"})", "{}", false},
      {R"({"config_json":"{}","tun_mode":true,"x":1})", "{}", true},
      {R"(["{}"])", "{}", false},
      {R"(["{}",false])", "{}", false},
  };
  for (const auto& c : cases) {
    auto r = read_connect_args(Json::parse(c.json));
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(r->config_json, c.config);
    EXPECT_EQ(r->tun_mode, c.tun);
  }
}

TEST(ConnectArgs, RejectedShapes) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[]", "invalid length 0, expected struct ConnectArgs with 2 elements"},
      {R"(["{}",true,1])", "invalid length 3, expected fewer elements in array"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {R"({"tun_mode":true})", "missing field `config_json`"},
      {R"({"config_json":"{}","tun_mode":null})", "invalid type: null, expected a boolean"},
      {R"("{}")", "invalid type: string \"{}\", expected struct ConnectArgs"},
      {"null", "invalid type: null, expected struct ConnectArgs"},
      // A member or element that is present and wrong is reported before a
      // missing member or surplus elements.
      {R"({"tun_mode":null})", "invalid type: null, expected a boolean"},
      {R"({"config_json":5,"tun_mode":null})", "invalid type: integer `5`, expected a string"},
      {R"([1,true,1])", "invalid type: integer `1`, expected a string"},
      {R"(["{}",5,1])", "invalid type: integer `5`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto r = read_connect_args(Json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(Records, OptionalReasonPlacement) {
  ProbeResult p{204, 31, true, std::nullopt, true};
  EXPECT_EQ(write(p), R"({"code":204,"latency_ms":31,"ok":true,"singbox_alive":true})");
  p.reason = "x";
  EXPECT_EQ(write(p), R"({"code":204,"latency_ms":31,"ok":true,"reason":"x","singbox_alive":true})");
  SiteProbe s{false, 0, 8000, std::nullopt};
  EXPECT_EQ(write(s), R"({"ok":false,"status":0,"latency_ms":8000})");
  s.reason = "超时(8s)";
  EXPECT_EQ(write(s), R"J({"ok":false,"status":0,"latency_ms":8000,"reason":"超时(8s)"})J");
}
