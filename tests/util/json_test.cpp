#include <gtest/gtest.h>

#include "util/json.h"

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
  Json j = std::string("a\xff" "b");
  EXPECT_EQ(dump(j), "\"a\xEF\xBF\xBD" "b\"");
}
