// The command line of the app: only the exact automation flag means anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/launch.h"

using zorv::shell::parse_launch_options;

TEST(LaunchOptions, OnlyTheExactFlagAsksForAutomation) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    bool automation;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{"--automation"}, true},
      // WebKitWebDriver puts the flag first and the capability's own arguments after it.
      {{"--automation", "--verbose"}, true},
      {{"--verbose", "--automation"}, true},
      {{"--automation=1"}, false},
      {{"-automation"}, false},
      {{"automation"}, false},
      {{"--AUTOMATION"}, false},
      {{"--automation "}, false},
      {{"--automationx"}, false},
      {{""}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"zorvvpn"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(nullptr);
    std::string shown;
    for (auto* a : c.args) shown += std::string(" [") + a + "]";
    EXPECT_EQ(parse_launch_options(int(argv.size()) - 1, argv.data()).automation, c.automation)
        << "arguments:" << shown;
  }
}

TEST(LaunchOptions, TheProgramNameAndArgcBoundTheWalk) {
  // The program's own name is never read as a flag.
  const char* named[] = {"--automation", nullptr};
  EXPECT_FALSE(parse_launch_options(1, named).automation);
  EXPECT_FALSE(parse_launch_options(0, nullptr).automation);
  const char* flagged[] = {"zorvvpn", "--automation", nullptr};
  EXPECT_TRUE(parse_launch_options(2, flagged).automation);
  EXPECT_FALSE(parse_launch_options(1, flagged).automation);
}
