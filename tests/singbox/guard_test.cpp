#include "proxyguard/guard.h"

#include <gtest/gtest.h>

using namespace zorv;
using namespace zorv::proxyguard;

TEST(ProxyGuard, StatesAndJsonForm) {
  Guard g;
  g.clear_error();
  EXPECT_EQ(dump(to_json(g.state(false, false))),
            R"({"mode":"off","ok":false,"checked":true,"detail":"未连接","repairs":0,"last_error":""})");
  EXPECT_EQ(dump(to_json(g.state(true, false))),
            R"({"mode":"proxy","ok":true,"checked":false,"detail":"系统代理模式","repairs":0,"last_error":""})");
  EXPECT_EQ(dump(to_json(g.state(true, true))),
            R"({"mode":"tun","ok":true,"checked":true,"detail":"增强模式接管全部流量","repairs":0,"last_error":""})");
  g.record_error("gsettings 设置系统代理失败: x");
  EXPECT_EQ(g.state(false, false).last_error, "gsettings 设置系统代理失败: x");  // kept after a disconnect
}

TEST(ProxyGuard, ErrorKeepsTwoHundredCharacters) {
  Guard g;
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "错";
  g.record_error(chinese);
  EXPECT_EQ(g.last_error(), chinese.substr(0, 200 * 3));
  g.record_error(std::string(300, 'x'));
  EXPECT_EQ(g.last_error(), std::string(200, 'x'));
  g.record_error("short");
  EXPECT_EQ(g.last_error(), "short");
}

TEST(ProxyGuard, GenerationOnlyGrows) {
  Guard g;
  uint64_t before = g.generation().load();
  EXPECT_EQ(g.advance_generation(), before + 1);
  EXPECT_EQ(g.generation().load(), before + 1);
}
