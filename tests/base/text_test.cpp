#include <gtest/gtest.h>

#include "base/text.h"

using namespace zorv::text;

TEST(Text, UnicodeWhiteSpaceTrim) {
  EXPECT_EQ(trim_ws("  a b \t\n"), "a b");
  EXPECT_EQ(trim_ws("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, NBSP
  EXPECT_EQ(trim_ws("\xE2\x80\xA8"), "");
  // A sequence cut short is not white space, whatever byte follows it.
  EXPECT_EQ(trim_ws("\xE2\x80\t"), "\xE2\x80");
  EXPECT_EQ(trim_ws("x\xE2\x80"
                    "a"),
            "x\xE2\x80"
            "a");
  EXPECT_TRUE(
      contains_ws("a\xE2\x80\x83"
                  "b"));
  EXPECT_FALSE(contains_ws("abc"));
}

TEST(Text, HttpsScheme) {
  // The plain scheme test is exact: the address as written, lower case.
  for (const char* yes : {"https://", "https://a", "https://a b"}) EXPECT_TRUE(is_https(yes)) << yes;
  for (const char* no : {"", "https:/", "HTTPS://a", " https://a", "http://a", "https:a"})
    EXPECT_FALSE(is_https(no)) << no;
}
