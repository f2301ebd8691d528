#include "singbox/check.h"

#include <gtest/gtest.h>

#include "singbox/paths.h"
#include "test_env.h"

using namespace zorv;
using namespace zorv::singbox;

class Check : public test::ScratchEnv {};

TEST_F(Check, TheRealCoreJudgesAndTheFileIsGone) {
  const std::filesystem::path core = ZORV_CORE_BIN;
  auto good = check_config(R"({"outbounds":[{"type":"direct","tag":"direct"}]})", core);
  ASSERT_TRUE(good.ok()) << good.error().full();
  EXPECT_EQ(good->code, 0) << good->err;

  auto bad = check_config(R"({"outbounds":[{"type":"no-such-protocol","tag":"x"}]})", core);
  ASSERT_TRUE(bad.ok());
  EXPECT_NE(bad->code.value_or(0), 0);
  EXPECT_NE(bad->err.find("no-such-protocol"), std::string::npos) << bad->err;

  // Nothing is left behind, and the directory is closed to other users.
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(std::filesystem::is_empty(*dir));
  EXPECT_EQ(std::filesystem::status(*dir).permissions(), std::filesystem::perms::owner_all);
}

// Somebody else's (or a planted) directory under the usual name is not used.
TEST_F(Check, PlantedTemporaryDirectoryIsRefused) {
  auto usual = root / "tmp" / ("zorvshield-" + std::to_string(::geteuid()));
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::create_directory_symlink(root / "elsewhere", usual);
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_NE(*dir, usual);
  EXPECT_EQ(dir->parent_path(), root / "tmp");
  EXPECT_FALSE(std::filesystem::is_symlink(*dir));
  auto log = core_log_path();
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->parent_path(), *dir);
  EXPECT_TRUE(std::filesystem::is_empty(root / "elsewhere"));
}
