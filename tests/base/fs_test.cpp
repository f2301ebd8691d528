#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"

namespace fsys = std::filesystem;

TEST(AtomicWrite, ReplacesContentWithModeAndLeavesNoTemporaries) {
  auto dir = fsys::temp_directory_path() / ("zorv-fs-" + std::to_string(getpid()));
  fsys::remove_all(dir);
  ASSERT_TRUE(zorv::fs::ensure_dir(dir, 0700).ok());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto f = dir / "a.json";
  ASSERT_TRUE(zorv::fs::atomic_write(f, "one", 0600).ok());
  ASSERT_TRUE(zorv::fs::atomic_write(f, "two", 0600).ok());
  EXPECT_EQ(*zorv::fs::read_file(f), "two");
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir), fsys::directory_iterator{}), 1);
  // A symlink at the target is replaced, never written through.
  auto victim = dir / "victim";
  ASSERT_TRUE(zorv::fs::atomic_write(victim, "keep", 0600).ok());
  auto link = dir / "link.json";
  fsys::create_symlink(victim, link);
  ASSERT_TRUE(zorv::fs::atomic_write(link, "new", 0600).ok());
  EXPECT_EQ(*zorv::fs::read_file(victim), "keep");
  EXPECT_FALSE(fsys::is_symlink(link));
  EXPECT_FALSE(zorv::fs::read_file(dir / "missing"));
  fsys::remove_all(dir);
}

// A crash between create and rename leaves "<name>.<8 hex>.tmp", a full copy
// of what was being written. The sweep takes exactly those (a symlink of such
// a name goes, its target stays) and nothing else.
TEST(AtomicWrite, StaleTemporariesAreSweptAndNeverFollowed) {
  auto dir = fsys::temp_directory_path() / ("zorv-fs-stale-" + std::to_string(getpid()));
  fsys::remove_all(dir);
  ASSERT_TRUE(zorv::fs::ensure_dir(dir, 0700).ok());
  auto victim = dir / "victim";
  ASSERT_TRUE(zorv::fs::atomic_write(victim, "keep", 0600).ok());
  struct Case {
    const char* name;
    bool stale;
  } cases[] = {
      {"secrets.bin.0a1b2c3d.tmp", true}, {"install_id.deadbeef.tmp", true},
      {"x.00000000.tmp", true},           {"secrets.bin", false},
      {"secrets.bin.tmp", false},         {"a.0A1B2C3D.tmp", false},
      {"a.0a1b2c3.tmp", false},           {".0a1b2c3d.tmp", false},
      {"a.0a1b2c3d.tmpx", false},         {"lkgc-promote.tmp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorv::fs::is_stale_temporary_name(c.name), c.stale) << c.name;
    std::ofstream(dir / c.name) << "copy";
  }
  EXPECT_TRUE(zorv::fs::is_stale_temporary_name("secrets.bin.0a1b2c3d.tmp", "secrets.bin"));
  EXPECT_FALSE(zorv::fs::is_stale_temporary_name("install_id.deadbeef.tmp", "secrets.bin"));
  fsys::create_symlink(victim, dir / "clientcfg.json.12345678.tmp");
  // Only the named file's temporaries when a name is given.
  EXPECT_EQ(zorv::fs::remove_stale_temporaries(dir, "secrets.bin"), 1u);
  EXPECT_TRUE(fsys::exists(dir / "install_id.deadbeef.tmp"));
  EXPECT_EQ(zorv::fs::remove_stale_temporaries(dir), 3u);
  for (const auto& c : cases) EXPECT_EQ(fsys::exists(dir / c.name), !c.stale) << c.name;
  EXPECT_FALSE(fsys::is_symlink(dir / "clientcfg.json.12345678.tmp"));
  EXPECT_EQ(*zorv::fs::read_file(victim), "keep");
  fsys::remove_all(dir);
}
