#include <gtest/gtest.h>

#include "base/json.h"

using namespace zorv;

TEST(Json, GenericDocumentsWriteKeysInByteOrder) {
  Json j = Json::parse(R"({"b":1,"a":{"z":1,"B":2},"_x":0})");
  EXPECT_EQ(dump(j), R"({"_x":0,"a":{"B":2,"z":1},"b":1})");
}

TEST(Json, RecordsKeepDeclaredOrder) {
  OJson j;
  j["z"] = 1;
  j["a"] = 2;
  EXPECT_EQ(dump(j), R"({"z":1,"a":2})");
}

TEST(Json, StrictReaderRejectsDuplicatesAtAnyDepth) {
  EXPECT_TRUE(parse_strict(R"({"a":1,"b":{"a":2}})").ok());
  auto top = parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().outermost(), "duplicate field `a`");
  EXPECT_FALSE(parse_strict(R"([{"k":1},{"x":{"k":1,"k":1}}])").ok());
  EXPECT_FALSE(parse_strict("{").ok());
  EXPECT_FALSE(parse_strict("{} x").ok());
}

TEST(Json, DumpReplacesInvalidUtf8) {
  Json j = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(dump(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, ReadersRefuseNestingTooDeepToCopyOrWrite) {
  auto nest = [](int depth, bool objects) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += objects ? "{\"k\":" : "[";
      close += objects ? "}" : "]";
    }
    return open + "1" + close;
  };
  struct Case {
    int depth;
    bool objects;
    bool accepted;
  } cases[] = {
      {1, false, true},
      {kMaxDepth, false, true},
      {kMaxDepth, true, true},
      {kMaxDepth + 1, false, false},
      {kMaxDepth + 1, true, false},
      {300000, false, false},
      {300000, true, false},
  };
  for (const auto& c : cases) {
    std::string text = nest(c.depth, c.objects);
    auto lenient = parse(text);
    auto strict = parse_strict(text);
    EXPECT_EQ(lenient.has_value(), c.accepted) << c.depth << (c.objects ? " objects" : " arrays");
    EXPECT_EQ(strict.ok(), c.accepted) << c.depth << (c.objects ? " objects" : " arrays");
    EXPECT_EQ(parse_strict_ordered(text).ok(), c.accepted) << c.depth;
    if (c.accepted) {
      // What was accepted can be copied and written back unchanged.
      Json copy = *lenient;
      EXPECT_EQ(dump(copy), text);
    } else {
      EXPECT_EQ(strict.error().outermost(), "recursion limit exceeded: more than 128 nested levels");
    }
  }
  // Depth is counted on the way down only: many shallow siblings are fine.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += std::string(i ? "," : "") + nest(100, i % 2);
  wide += "]";
  EXPECT_TRUE(parse(wide));
  EXPECT_TRUE(parse_strict(wide).ok());
}
