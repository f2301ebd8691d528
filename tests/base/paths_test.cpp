#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

using namespace zorv;

namespace {

// Sets (or unsets) one variable for the life of the object.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// The environment first; a relative XDG value is ignored; no HOME means no
// data directory for the control plane's files, never one relative to here.
TEST(Paths, EnvironmentFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> home, xdg_data, xdg_cache, xdg_runtime;
    std::string data, cache, runtime;
    std::optional<std::string> bootstrap;
  } cases[] = {
      {"xdg set", "/h", "/d", "/c", "/r", "/d/com.zorvshield.desktop", "/c/com.zorvshield.desktop",
       "/r/com.zorvshield.desktop", "/h/.zorvshield"},
      {"xdg unset", "/h", std::nullopt, std::nullopt, std::nullopt, "/h/.local/share/com.zorvshield.desktop",
       "/h/.cache/com.zorvshield.desktop", "/h/.cache/com.zorvshield.desktop", "/h/.zorvshield"},
      {"xdg relative", "/h", "rel", "rel", "rel", "/h/.local/share/com.zorvshield.desktop",
       "/h/.cache/com.zorvshield.desktop", "/h/.cache/com.zorvshield.desktop", "/h/.zorvshield"},
      {"home empty", "", "/d", "/c", "/r", "/d/com.zorvshield.desktop", "/c/com.zorvshield.desktop",
       "/r/com.zorvshield.desktop", std::nullopt},
      {"home not UTF-8", "/h\xFF", "/d", "/c", "/r", "/d/com.zorvshield.desktop", "/c/com.zorvshield.desktop",
       "/r/com.zorvshield.desktop", std::nullopt},
  };
  for (const auto& c : cases) {
    Env home("HOME", c.home), data("XDG_DATA_HOME", c.xdg_data), cache("XDG_CACHE_HOME", c.xdg_cache),
        runtime("XDG_RUNTIME_DIR", c.xdg_runtime);
    auto d = paths::app_local_data_dir();
    auto k = paths::app_cache_dir();
    auto r = paths::app_runtime_dir();
    ASSERT_TRUE(d.ok() && k.ok() && r.ok()) << c.name;
    EXPECT_EQ(d->string(), c.data) << c.name;
    EXPECT_EQ(k->string(), c.cache) << c.name;
    EXPECT_EQ(r->string(), c.runtime) << c.name;
    auto b = paths::bootstrap_dir();
    EXPECT_EQ(b ? std::optional<std::string>(b->string()) : std::nullopt, c.bootstrap) << c.name;
  }
}

// The private temporary directory is a real directory of ours, closed to
// everybody else, under TMPDIR.
TEST(Paths, PrivateTempDirIsOursAlone) {
  auto dir = paths::private_temp_dir();
  ASSERT_TRUE(dir.ok()) << dir.error().full();
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(paths::resource_dir()->empty());
}

// The resource directory of a build tree is the executable's own; an installed
// tree keeps it under <prefix>/lib/zorvvpn beside <prefix>/bin; a build tree
// wins when both are there; with neither the executable's directory is named.
TEST(Paths, ResourceDirOfBuildAndInstalledTrees) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/zorv-resdir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  struct Case {
    const char* what;
    std::vector<const char*> dirs;  // created below root
    const char* exe_dir;
    const char* want;
  };
  const Case cases[] = {
      {"build tree", {"build/binaries", "build/rulesets"}, "build", "build"},
      {"installed tree", {"usr/bin", "usr/lib/zorvvpn/binaries"}, "usr/bin", "usr/lib/zorvvpn"},
      {"both: the executable's own wins", {"opt/bin/binaries", "opt/lib/zorvvpn/binaries"}, "opt/bin", "opt/bin"},
      {"neither", {"bare/bin"}, "bare/bin", "bare/bin"},
  };
  for (const auto& c : cases) {
    for (const char* d : c.dirs) fs::create_directories(root / d);
    EXPECT_EQ(paths::resource_dir_for(root / c.exe_dir), root / c.want) << c.what;
  }
  fs::remove_all(root);
}
