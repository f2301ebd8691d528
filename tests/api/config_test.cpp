#include <sys/stat.h>

#include "api/bases.h"
#include "api/data_dir.h"
#include "fixture.h"

namespace zorv::test {
namespace {

using ConfigTest = ApiTest;

TEST_F(ConfigTest, EmptyOrMissingHomeMeansNoDataDirectory) {
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(api::bootstrap_dir());
  bases().persist_client_config_response(Json{{"a", 1}});
  EXPECT_EQ(config().get(), (Json{{"a", 1}}));           // lives in memory only
  EXPECT_FALSE(std::filesystem::exists(".zorvshield"));  // nothing relative to the working dir
  ::unsetenv("HOME");
  EXPECT_FALSE(api::bootstrap_dir());
  ::setenv("HOME", home_.c_str(), 1);
  EXPECT_EQ(*api::bootstrap_dir(), home_ / ".zorvshield");
}

TEST_F(ConfigTest, PersistWritesCompactSortedFileInPrivateDirectory) {
  bases().persist_client_config_response(Json::parse(R"({"z":1,"a":{"y":2,"b":[1,2]}})"));
  EXPECT_EQ(read_text(data_dir() / "clientcfg.json"), R"({"a":{"b":[1,2],"y":2},"z":1})");
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary files are left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(data_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(ConfigTest, PersistIgnoresEmptyObjectsArraysAndNull) {
  bases().persist_client_config_response(Json{{"k", "v"}});
  for (const char* doc : {"{}", "[]", "null", "[1,2]"}) {
    bases().persist_client_config_response(Json::parse(doc));
    EXPECT_EQ(config().get(), (Json{{"k", "v"}})) << doc;
    EXPECT_EQ(read_text(data_dir() / "clientcfg.json"), R"({"k":"v"})") << doc;
  }
  bases().persist_client_config_response(Json::parse(R"({"bootstrap_endpoints":[]})"));
  EXPECT_EQ(read_text(data_dir() / "clientcfg.json"), R"({"bootstrap_endpoints":[]})");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "bootstrap.json"));
}

TEST_F(ConfigTest, AccessorRereadsUntilSomethingIsCachedThenKeepsIt) {
  write_text(data_dir() / "clientcfg.json", "{broken");
  EXPECT_FALSE(config().get());
  write_text(data_dir() / "clientcfg.json", R"({"a":1} trailing)");
  EXPECT_FALSE(config().get());
  write_text(data_dir() / "clientcfg.json", R"([1,2])");
  EXPECT_EQ(config().get(), Json::parse("[1,2]"));  // any JSON value is returned
  write_text(data_dir() / "clientcfg.json", R"({"b":2})");
  EXPECT_EQ(config().get(), Json::parse("[1,2]"));  // cached: the file is not read again
  bases().persist_client_config_response(Json{{"c", 3}});
  EXPECT_EQ(config().get(), (Json{{"c", 3}}));
}

TEST_F(ConfigTest, IntegerSettingsCountOnlyPositiveIntegers) {
  struct Case {
    const char* json;
    int64_t connect_ms;
  };
  for (const Case& c :
       {Case{"0", 5000}, Case{"500", 1000}, Case{"250", 1000}, Case{"7000", 6000}, Case{"9000", 6000}, Case{"-1", 5000},
        Case{"1500.5", 5000}, Case{"1e3", 5000}, Case{"\"3000\"", 5000}, Case{"1500", 1500}, Case{"null", 5000}}) {
    restart();  // a new configuration reads the file afresh
    write_text(data_dir() / "clientcfg.json", std::string(R"({"api_connect_timeout_ms":)") + c.json + "}");
    EXPECT_EQ(config().connect_timeout_ms(), c.connect_ms) << c.json;
  }
  write_clientcfg(Json{{"entry_sticky_hours", 0}, {"entry_reprobe_minutes", 0}});
  EXPECT_EQ(config().sticky_hours(), 24);
  EXPECT_EQ(config().reprobe_minutes(), 10);
  write_clientcfg(Json{{"entry_sticky_hours", 200}, {"entry_reprobe_minutes", 500}});
  EXPECT_EQ(config().sticky_hours(), 168);
  EXPECT_EQ(config().reprobe_minutes(), 120);
  write_clientcfg(Json{{"other", 1}});
  EXPECT_EQ(config().connect_timeout_ms(), 5000);
}

TEST_F(ConfigTest, StringListTrimsBlanksAndTrailingSlashes) {
  write_clientcfg(Json::parse(R"({"disabled_seeds":["  https://a.example///  ","///","   ",7,"x","x"]})"));
  EXPECT_EQ(config().string_list("disabled_seeds"), (std::vector<std::string>{"https://a.example", "x", "x"}));
  EXPECT_TRUE(config().string_list("missing").empty());
  write_clientcfg(Json{{"disabled_seeds", "https://a.example"}});
  EXPECT_TRUE(config().string_list("disabled_seeds").empty());
}

}  // namespace
}  // namespace zorv::test
