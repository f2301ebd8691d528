#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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
