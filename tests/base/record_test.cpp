#include "base/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace zorv;

namespace {

struct Rec {
  std::string name;
  std::optional<std::string> note;
  int64_t n = 0;
};

std::optional<std::string> name_row(std::string_view key, const Json& v, Rec& r) {
  if (!v.is_string()) return "bad " + std::string(key);
  r.name = v.get<std::string>();
  return std::nullopt;
}
std::optional<std::string> note_row(std::string_view key, const Json& v, Rec& r) {
  if (!v.is_string()) return "bad " + std::string(key);
  r.note = v.get<std::string>();
  return std::nullopt;
}
std::optional<std::string> n_row(std::string_view key, const Json& v, Rec& r) {
  if (!v.is_number_integer()) return "bad " + std::string(key);
  r.n = v.get<int64_t>();
  return std::nullopt;
}

constexpr record::Field<Rec> kRows[] = {
    {"name", record::Presence::Required, name_row},
    {"note", record::Presence::OptionalOrNull, note_row},
    {"n", record::Presence::Optional, n_row},
};

}  // namespace

// The first failing row in table order is the answer, whatever order the
// members come in; null stands for absent only where the row says so.
TEST(Record, RowsInTableOrder) {
  struct Case {
    const char* json;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"name":"a"})", std::nullopt},
      {R"({"n":"x","name":5})", "bad name"},
      {R"({"n":"x"})", "missing field `name`"},
      {R"({"name":"a","note":null})", std::nullopt},
      {R"({"name":"a","n":null})", "bad n"},
      {R"({"n":1,"note":2,"name":"a"})", "bad note"},
      {R"({"name":"a","extra":[1]})", std::nullopt},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(record::read(Json::parse(c.json), r, kRows), c.error) << c.json;
  }
  Rec r;
  ASSERT_EQ(record::read(Json::parse(R"({"name":"a","note":"b","n":7})"), r, kRows), std::nullopt);
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.note, "b");
  EXPECT_EQ(r.n, 7);
}
