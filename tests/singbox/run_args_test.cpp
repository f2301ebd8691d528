// The core's command line: the default deployment has the core refuse lines that lead
// to this machine, the loopback one does not, and the real core takes both lists.
#include <gtest/gtest.h>

#include <fstream>

#include "singbox/engine.h"
#include "singbox/process.h"
#include "test_env.h"

using namespace zorv;
using namespace zorv::singbox;

class RunArgs : public test::ScratchEnv {};

TEST_F(RunArgs, RefusingLocalServersFollowsTheDeploymentAndTheCoreKnowsTheFlag) {
  const auto config = root / "core.json";
  std::ofstream(config) << R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
  const std::vector<std::string> strict = core_run_args(config, false);
  const std::vector<std::string> loopback = core_run_args(config, true);
  EXPECT_EQ(strict, (std::vector<std::string>{"run", "-c", config.string(), "--refuse-local-servers"}));
  EXPECT_EQ(loopback, (std::vector<std::string>{"run", "-c", config.string()}));

  // The core ends at an argument it does not know; the app's lists must not be one.
  auto as_check = [&](std::vector<std::string> args) {
    args[0] = "check";
    auto out = run_to_completion(ZORV_CORE_BIN, args);
    EXPECT_TRUE(out.ok()) << out.error().full();
    return out.ok() ? *out : RunOutput{};
  };
  for (const auto& args : {strict, loopback}) {
    auto out = as_check(args);
    EXPECT_TRUE(out.success()) << args.back() << ": " << out.err;
  }
  auto unknown = as_check({"run", "-c", config.string(), "--refuse-local-server"});
  EXPECT_FALSE(unknown.success());
  EXPECT_NE(unknown.err.find("unknown argument"), std::string::npos) << unknown.err;
}
