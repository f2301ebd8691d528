// The secret commands through the real dispatcher, each test in its own HOME.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "dispatch/dispatcher.h"
#include "lkgc/crypto.h"
#include "lkgc/keystore.h"
#include "secrets/secrets.h"
#include "base/json.h"
#include "base/log.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

struct Answer {
  bool ok;
  std::string json;
};

// The store of the running "process" and its commands; a restart replaces both.
std::unique_ptr<secrets::Store> g_store;
std::unique_ptr<dispatch::CommandTable> g_table;

void start_process() {
  g_table.reset();
  g_store = std::make_unique<secrets::Store>();
  g_table = std::make_unique<dispatch::CommandTable>();
  commands::register_secrets(*g_table, *g_store);
}

const dispatch::CommandTable& table() {
  if (!g_table) start_process();
  return *g_table;
}

// The secret commands are synchronous: they answer before dispatch returns.
Answer call(const std::string& name, const Json& args) {
  std::optional<dispatch::Reply> got;
  dispatch::Invocation inv;
  inv.name = name;
  inv.args = args;
  inv.resolve = [&got](dispatch::Reply r) { got = std::move(r); };
  EXPECT_TRUE(table().dispatch(std::move(inv))) << name;
  EXPECT_TRUE(got.has_value()) << name << " did not answer synchronously";
  return got ? Answer{got->ok, got->json} : Answer{false, ""};
}

Answer get(const std::string& name) { return call("cmd_secret_get", {{"name", name}}); }
Answer set(const std::string& name, const std::string& value) {
  return call("cmd_secret_set", {{"name", name}, {"value", value}});
}
Answer del(const std::string& name) { return call("cmd_secret_delete", {{"name", name}}); }

std::string quoted(const std::string& s) { return dump(Json(s)); }

std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("zorv-secrets-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    old_umask_ = ::umask(022);
    restart();
  }
  void TearDown() override {
    ::umask(old_umask_);
    ::setenv("HOME", home_.c_str(), 1);
    start_process();
    fs::remove_all(home_);
  }
  // What a new process would see: nothing cached, only the files.
  static void restart() { start_process(); }

 public:  // the case tables below spoil files through these
  fs::path dir() const { return home_ / ".zorvshield"; }
  fs::path file() const { return dir() / "secrets.bin"; }
  fs::path key_file() const { return dir() / "lkgc.key"; }

  // Opens secrets.bin the way the configuration store opens its slots.
  std::string open_file() const {
    auto key = lkgc::FileKey(key_file()).load_or_create();
    EXPECT_TRUE(key.ok());
    auto blob = read_bytes(file());
    EXPECT_TRUE(blob.has_value());
    if (!key.ok() || !blob) return "";
    auto plain = lkgc::open(key.value(), std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()));
    EXPECT_TRUE(plain.ok()) << plain.error().to_string();
    return plain.ok() ? std::string(plain.value().begin(), plain.value().end()) : "";
  }
  // Seals `plaintext` under the current local key straight into secrets.bin.
  void seal_into_file(const std::string& plaintext) const {
    auto key = lkgc::FileKey(key_file()).load_or_create();
    ASSERT_TRUE(key.ok());
    auto blob = lkgc::seal(key.value(), plaintext);
    write_bytes(file(), std::string(blob.begin(), blob.end()));
  }

  fs::path home_;
  mode_t old_umask_ = 0;
};

// Runs `body` with every log line on and returns what was logged.
std::string logged_during(const std::function<void()>& body) {
  log::configure(*log::Filter::parse("trace"), false);
  ::testing::internal::CaptureStdout();
  body();
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  log::configure(*log::Filter::parse("off"), false);
  return out;
}

TEST_F(SecretsTest, NeverStoredNameIsNullAndTouchesNoFile) {
  EXPECT_EQ(get("refresh_token").json, "null");
  ASSERT_TRUE(set("other", "v").ok);
  EXPECT_EQ(get("refresh_token").json, "null");
  restart();
  EXPECT_EQ(get("refresh_token").json, "null");
  // A read alone never creates the key or the store.
  fs::remove_all(dir());
  restart();
  EXPECT_EQ(get("refresh_token").json, "null");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SecretsTest, ValuesSurviveARestartInASealed0600File) {
  const std::string token = "rt-\"quoted\"\\ 令牌 \n end";
  auto a = set("refresh_token", token);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  ASSERT_TRUE(set("second", "two").ok);
  ASSERT_TRUE(set("second", "2").ok);  // replaced
  EXPECT_EQ(get("refresh_token").json, quoted(token));

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = read_bytes(file());
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->substr(0, 5), std::string("ZLKG\x01", 5));
  EXPECT_EQ(raw->find("rt-"), std::string::npos) << "the token is on disk in the clear";

  restart();
  EXPECT_EQ(get("refresh_token").json, quoted(token));
  EXPECT_EQ(get("second").json, quoted("2"));
}

TEST_F(SecretsTest, FileHoldsTheCompactMapInByteOrderOfNames) {
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"b", "2"}, {"é", "4"}, {"a", "1"}, {"B", "3"}, {"a b", "x\"y"}}) {
    ASSERT_TRUE(set(name, value).ok) << name;
  }
  EXPECT_EQ(open_file(), R"({"B":"3","a":"1","a b":"x\"y","b":"2","é":"4"})");
}

// An empty value removes the name and always stores what is left.
TEST_F(SecretsTest, EmptyValueRemovesTheNameAndStoresTheRest) {
  struct Case {
    std::vector<std::string> names;  // stored first, each with value "v"
    std::string cleared;
    bool file_after;
  };
  const std::vector<Case> cases = {
      {{"refresh_token"}, "refresh_token", false},  // the only name: file deleted
      {{"a", "b"}, "a", true},                      // others left: rewritten
      {{"a"}, "missing", true},                     // no such name: rewritten anyway
      {{}, "missing", false},                       // nothing stored: absent is fine
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    restart();
    for (const auto& n : c.names) ASSERT_TRUE(set(n, "v").ok);
    auto before = read_bytes(file());
    auto a = set(c.cleared, "");
    EXPECT_TRUE(a.ok) << c.cleared << ": " << a.json;
    EXPECT_EQ(a.json, "null");
    EXPECT_EQ(fs::exists(file()), c.file_after) << c.cleared;
    if (c.file_after) {
      ASSERT_TRUE(before.has_value());
      EXPECT_NE(read_bytes(file()), before) << "not rewritten with a fresh nonce";
    }
    restart();
    EXPECT_EQ(get(c.cleared).json, "null");
    for (const auto& n : c.names) {
      if (n != c.cleared) {
        EXPECT_EQ(get(n).json, quoted("v")) << n;
      }
    }
  }
}

TEST_F(SecretsTest, DeleteOfAMissingNameWritesNothing) {
  // Nothing stored at all: no directory, key or file appears.
  EXPECT_EQ(del("refresh_token").json, "null");
  EXPECT_FALSE(fs::exists(dir()));

  ASSERT_TRUE(set("a", "1").ok);
  auto before = read_bytes(file());
  auto a = del("zzz");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(read_bytes(file()), before) << "a fresh seal would have changed the nonce";

  // The last name deleted: the file goes.
  a = del("a");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_FALSE(fs::exists(file()));
  restart();
  EXPECT_EQ(get("a").json, "null");
}

TEST_F(SecretsTest, WithoutAHomeDirectoryWritesFailAndReadsAreNull) {
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    restart();
    if (home) ::setenv("HOME", home, 1);
    else ::unsetenv("HOME");
    auto a = set("refresh_token", "v");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, quoted("no data dir"));
    EXPECT_EQ(get("refresh_token").json, "null");
    a = set("refresh_token", "");
    EXPECT_EQ(a.json, quoted("no data dir"));
    ::setenv("HOME", home_.c_str(), 1);
  }
}

// A store that the local key cannot open is discarded with a warning.
TEST_F(SecretsTest, UnopenableFileIsLoggedDeletedAndReadsNull) {
  struct Case {
    std::string what;
    std::function<void(SecretsTest&)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"replaced key", [](SecretsTest& t) { write_bytes(t.key_file(), std::string(32, '\x5a')); },
       "decrypt failed (wrong key or tampered)"},
      {"destroyed key", [](SecretsTest& t) { fs::remove(t.key_file()); }, "decrypt failed (wrong key or tampered)"},
      {"truncated", [](SecretsTest& t) { write_bytes(t.file(), read_bytes(t.file())->substr(0, 20)); },
       "blob too short"},
      {"bad magic",
       [](SecretsTest& t) {
         auto b = *read_bytes(t.file());
         b[0] = 'X';
         write_bytes(t.file(), b);
       },
       "bad magic"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    restart();
    ASSERT_TRUE(set("refresh_token", "tok-SECRET-1").ok);
    c.spoil(*this);
    restart();
    Answer first{}, second{};
    auto out = logged_during([&] {
      first = get("refresh_token");
      second = get("refresh_token");
    });
    EXPECT_EQ(first.json, "null") << c.what;
    EXPECT_EQ(second.json, "null") << c.what;
    EXPECT_FALSE(fs::exists(file())) << c.what;
    EXPECT_NE(out.find(" WARN zorvvpn_lib::secrets: secrets.bin 解不开(" + c.reason + "), 丢弃"), std::string::npos)
        << c.what << ":\n"
        << out;
    EXPECT_EQ(out.find("tok-SECRET-1"), std::string::npos) << out;
    // The next store starts a fresh file under the key now in place.
    ASSERT_TRUE(set("refresh_token", "tok-2").ok);
    EXPECT_EQ(open_file(), R"({"refresh_token":"tok-2"})") << c.what;
  }
}

// Opens, but is not a map of texts: reads empty, not logged, left on disk.
TEST_F(SecretsTest, UndecodableContentReadsEmptyAndStays) {
  for (const std::string plain : {R"(["a"])", R"({"a":1})", R"({"a":"1","a":"2"})", "not json", ""}) {
    fs::remove_all(dir());
    restart();
    seal_into_file(plain);
    auto before = read_bytes(file());
    Answer a{};
    auto out = logged_during([&] { a = get("a"); });
    EXPECT_EQ(a.json, "null") << plain;
    EXPECT_EQ(read_bytes(file()), before) << plain;
    EXPECT_EQ(out, "") << plain;
    // The next store replaces it.
    ASSERT_TRUE(set("b", "2").ok);
    EXPECT_EQ(open_file(), R"({"b":"2"})");
  }
}

TEST_F(SecretsTest, UnusableKeyKeepsTheFileAndFailsWrites) {
  ASSERT_TRUE(set("a", "1").ok);
  auto before = read_bytes(file());
  auto good_key = read_bytes(key_file());
  ASSERT_TRUE(good_key.has_value());
  write_bytes(key_file(), std::string(31, 'k'));
  restart();
  EXPECT_EQ(get("a").json, "null");
  EXPECT_EQ(read_bytes(file()), before);
  auto a = set("b", "2");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, quoted("secret key: stored key has wrong length 31"));
  EXPECT_EQ(read_bytes(file()), before);
  // The cache took the map all the same.
  EXPECT_EQ(get("b").json, quoted("2"));
  // The key file was reported, not replaced; with the old key back, a new
  // process finds the old secret again.
  EXPECT_EQ(read_bytes(key_file()), std::string(31, 'k'));
  write_bytes(key_file(), *good_key);
  restart();
  EXPECT_EQ(get("a").json, quoted("1"));
}

TEST_F(SecretsTest, FileSystemFailuresAreReportedWithTheirPrefix) {
  struct Case {
    std::string what;
    std::function<void(SecretsTest&)> arrange;
    std::string value;  // empty: the store is emptied (removal)
    std::string prefix;
  };
  const std::vector<Case> cases = {
      // A non-empty directory where the file belongs can be neither replaced
      // nor removed (this holds for root too).
      {"write", [](SecretsTest& t) { write_bytes(t.file() / "x", "x"); }, "v", "write: "},
      {"remove", [](SecretsTest& t) { write_bytes(t.file() / "x", "x"); }, "", "remove: "},
      {"mkdir", [](SecretsTest& t) { write_bytes(t.dir(), "a file, not a directory"); }, "v", "mkdir: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    restart();
    c.arrange(*this);
    auto a = set("n", c.value);
    EXPECT_FALSE(a.ok) << c.what;
    auto text = Json::parse(a.json);
    ASSERT_TRUE(text.is_string()) << a.json;
    EXPECT_EQ(text.get<std::string>().rfind(c.prefix, 0), 0u) << c.what << ": " << a.json;
    EXPECT_GT(text.get<std::string>().size(), c.prefix.size()) << "no underlying error text";
    fs::remove_all(dir());
  }
}

// A rewrite that fails half-way (here: the file-size limit cuts the write
// short) leaves the previous store whole, so no secret is lost with it.
TEST_F(SecretsTest, AFailedRewriteKeepsThePreviousStore) {
  ASSERT_TRUE(set("refresh_token", "old").ok);
  auto before = read_bytes(file());
  ASSERT_TRUE(before.has_value());

  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = before->size() + 4;  // less than the new blob
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto a = set("refresh_token", std::string(200, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(a.ok);
  EXPECT_EQ(Json::parse(a.json).get<std::string>().rfind("write: ", 0), 0u) << a.json;
  EXPECT_EQ(read_bytes(file()), before);
  restart();
  EXPECT_EQ(get("refresh_token").json, quoted("old"));
}

// A crash between a rewrite's temporary and its rename leaves a complete
// sealed copy of every secret beside the store. The next process removes such
// copies before it reads the store, so a later delete really deletes: no copy
// of the refresh token survives in a stale temporary; a link of that name is
// removed, its target untouched.
TEST_F(SecretsTest, DeletedSecretSurvivesInNoStaleTemporary) {
  ASSERT_TRUE(set("refresh_token", "tok-123").ok);
  ASSERT_TRUE(set("other", "v").ok);
  const auto sealed = read_bytes(file());
  ASSERT_TRUE(sealed.has_value());
  // What kill -9 between the temporary's write and its rename leaves.
  const fs::path stale = dir() / "secrets.bin.0badc0de.tmp";
  write_bytes(stale, *sealed);
  const fs::path victim = home_ / "victim";
  write_bytes(victim, "keep");
  fs::create_symlink(victim, dir() / "secrets.bin.12345678.tmp");
  restart();
  EXPECT_EQ(get("other").json, quoted("v"));
  ASSERT_TRUE(del("refresh_token").ok);
  EXPECT_EQ(get("refresh_token").json, "null");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The lock file that read-modify-writes of the store take stays; no temporary does.
  EXPECT_EQ(left, (std::vector<std::string>{"lkgc.key", "secrets.bin", "secrets.bin.lock"}));
  EXPECT_EQ(read_bytes(victim), "keep");
  EXPECT_EQ(open_file().find("tok-123"), std::string::npos);
}

// Another process of the same user rewrites the store: its temporary is in
// flight for as long as it holds the store's lock. A process starting then
// reads the store and leaves that temporary alone; its first write waits for
// the lock and only then clears what a crash left.
TEST_F(SecretsTest, TemporaryOfAnotherProcesssWriteIsLeftAloneWhileItHoldsTheLock) {
  ASSERT_TRUE(set("a", "1").ok);
  const fs::path in_flight = dir() / "secrets.bin.0badc0de.tmp";
  const int other = ::open((dir() / "secrets.bin.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  write_bytes(in_flight, "half a sealed copy");
  restart();
  EXPECT_EQ(get("a").json, quoted("1"));
  EXPECT_TRUE(fs::exists(in_flight)) << "a write in flight lost its temporary";
  ::close(other);
  ASSERT_TRUE(set("b", "2").ok);
  EXPECT_FALSE(fs::exists(in_flight));
  EXPECT_EQ(get("a").json, quoted("1"));
}

TEST_F(SecretsTest, ArgumentsAreReadNameFirstAndMustBeTexts) {
  auto a = call("cmd_secret_set", Json::object());
  EXPECT_EQ(a.json, quoted("invalid args `name` for command `cmd_secret_set`: "
                           "command cmd_secret_set missing required key name"));
  a = call("cmd_secret_set", {{"name", "n"}, {"value", nullptr}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(Json::parse(a.json).get<std::string>().rfind("invalid args `value` for command `cmd_secret_set`: ", 0), 0u);
  a = call("cmd_secret_get", {{"name", 5}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SecretsTest, NoValueEverReachesALogLine) {
  const std::string value = "tok-NEVER-LOGGED";
  auto out = logged_during([&] {
    EXPECT_TRUE(set("refresh_token", value).ok);
    EXPECT_EQ(get("refresh_token").json, quoted(value));
    restart();
    EXPECT_EQ(get("refresh_token").json, quoted(value));
    EXPECT_TRUE(set("refresh_token", "").ok);
    EXPECT_TRUE(set("refresh_token", value).ok);
    write_bytes(key_file(), std::string(32, '\x11'));
    restart();
    EXPECT_EQ(get("refresh_token").json, "null");
  });
  EXPECT_EQ(out.find(value), std::string::npos) << out;
  EXPECT_NE(out.find("解不开"), std::string::npos) << "the logging under test was off:\n" << out;
}

}  // namespace
}  // namespace zorv
