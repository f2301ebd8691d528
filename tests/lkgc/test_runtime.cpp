// Runtime inbounds and assembly: golden outputs.
#include <gtest/gtest.h>

#include "lkgc/runtime.h"

namespace lkgc {
namespace {

TEST(Runtime, SystemProxyInbounds) {
  auto rt = ClientRuntimeConfig::system_proxy(2080, 9090);
  EXPECT_EQ(rt.listen_address, "127.0.0.1");
  auto in = rt.inbounds();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].dump(), R"({"listen":"127.0.0.1","listen_port":2080,"tag":"mixed-in","type":"mixed"})");
  EXPECT_TRUE(in[0]["listen_port"].is_number_integer());
}

TEST(Runtime, AssembleGoldenTable) {
  const std::string mixed = R"("inbounds":[{"listen":"127.0.0.1","listen_port":2080,"tag":"mixed-in","type":"mixed"}])";
  const std::string api9090 =
      R"("experimental":{"clash_api":{"default_mode":"Rule","external_controller":"127.0.0.1:9090"}})";
  struct Case {
    std::string name, fragment;
    std::uint16_t controller;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"server inbounds replaced, members sorted, controller added",
       R"({"route":{"rules":[{"z":1,"a":2}]},"outbounds":[{"type":"direct","tag":"a"}],"inbounds":[{"type":"tun","tag":"t"},{"type":"mixed","listen_port":7890},{"type":"socks"}],"dns":{"servers":[]}})",
       9090,
       R"({"dns":{"servers":[]},)" + api9090 + "," + mixed +
           R"(,"outbounds":[{"tag":"a","type":"direct"}],"route":{"rules":[{"a":2,"z":1}]}})"},
      {"controller 0 leaves absent experimental absent", R"({"outbounds":[{"tag":"a"}]})", 0,
       "{" + mixed + R"(,"outbounds":[{"tag":"a"}]})"},
      {"controller 0 leaves experimental unchanged",
       R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:1"}},"outbounds":[1]})", 0,
       R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:1"}},)" + mixed + R"(,"outbounds":[1]})"},
      {"experimental without clash_api gains one",
       R"({"experimental":{"cache_file":{"enabled":true}},"outbounds":[1]})", 9090,
       R"({"experimental":{"cache_file":{"enabled":true},"clash_api":{"default_mode":"Rule","external_controller":"127.0.0.1:9090"}},)" +
           mixed + R"(,"outbounds":[1]})"},
      {"existing clash_api keeps its members",
       R"({"experimental":{"clash_api":{"secret":"s","default_mode":"Global","external_controller":"x"}},"outbounds":[1]})",
       19090,
       R"({"experimental":{"clash_api":{"default_mode":"Global","external_controller":"127.0.0.1:19090","secret":"s"}},)" +
           mixed + R"(,"outbounds":[1]})"},
      {"clash_api not an object is replaced", R"({"experimental":{"clash_api":true},"outbounds":[1]})", 9090,
       "{" + api9090 + "," + mixed + R"(,"outbounds":[1]})"},
      {"experimental not an object is replaced", R"({"experimental":5,"outbounds":[1]})", 9090,
       "{" + api9090 + "," + mixed + R"(,"outbounds":[1]})"},
      {"strings keep their spaces", R"({"outbounds":[{"tag":"香港 01 · 游戏"}], "log" : {"level":"warn"}})", 0,
       "{" + mixed + R"(,"log":{"level":"warn"},"outbounds":[{"tag":"香港 01 · 游戏"}]})"},
  };
  for (const auto& c : cases) {
    auto r = assemble(c.fragment, ClientRuntimeConfig::system_proxy(2080, c.controller));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r.value(), c.want) << c.name;
  }
}

TEST(Runtime, AssembleErrors) {
  const std::string no_outbounds = "服务端片段里没有 outbounds —— 这不是一份能用的配置";
  for (const char* f :
       {R"({"outbounds":[]})", R"({"outbounds":{"a":1}})", R"([{"outbounds":[1]}])", "null", R"({"inbounds":[]})"}) {
    auto r = assemble(f, ClientRuntimeConfig::system_proxy(1, 1));
    ASSERT_FALSE(r.ok()) << f;
    EXPECT_EQ(r.error().kind, AssembleError::Kind::NoOutbounds);
    EXPECT_EQ(r.error().to_string(), no_outbounds);
  }
  auto bad = assemble("{\"outbounds\": [", ClientRuntimeConfig::system_proxy(1, 1));
  ASSERT_FALSE(bad.ok());
  const std::string prefix = "服务端片段不是合法 JSON: ";
  EXPECT_EQ(bad.error().to_string().rfind(prefix, 0), 0u);
  EXPECT_NE(bad.error().to_string().find("line 1, column"), std::string::npos) << bad.error().to_string();
}

// A fragment nested too deeply for the writer is refused, not crashed on;
// brackets inside strings do not count.
TEST(Runtime, AssembleRefusesExcessiveNesting) {
  const std::string prefix = "服务端片段不是合法 JSON: ";
  auto nested = [](std::size_t levels) {
    return R"({"outbounds":[)" + std::string(levels, '[') + std::string(levels, ']') + "]}";
  };
  auto deep = assemble(nested(1000000), ClientRuntimeConfig::system_proxy(1, 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().to_string(), prefix + "nesting deeper than 512 levels");
  EXPECT_TRUE(assemble(nested(510), ClientRuntimeConfig::system_proxy(1, 1)).ok());
  const std::string brackets_in_text = R"({"outbounds":[{"tag":")" + std::string(5000, '[') + R"(\\"}]})";
  EXPECT_TRUE(assemble(brackets_in_text, ClientRuntimeConfig::system_proxy(1, 1)).ok());
}

}  // namespace
}  // namespace lkgc
