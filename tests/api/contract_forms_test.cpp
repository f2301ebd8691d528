// The control-plane commands fail in the form the page–native contract
// (web/src/api/contract.json) declares for each — a CmdError object or a
// text — and answer in its declared shape where they do not fail: every one
// is called against a control plane that refuses everything with a 401.
#include "contract.h"
#include "fixture.h"

namespace zorv::test {
namespace {

TEST_F(ApiTest, ControlPlaneCommandsFailInTheDeclaredForm) {
  write_clientcfg(no_seeds());
  mock_->add_https("cp");
  mockcp::Rule refuse = reply("*", "/*", 401, R"({"error":{"code":"token_invalid","message":"refused"}})");
  mock_->on("cp", refuse);
  std::string problems;
  std::vector<std::string> cmd_errors;
  size_t judged = 0;
  for (const auto& [name, decl] : contract::document().at("commands").items()) {
    if (!decl.at("args").contains("apiBase") || !table_->find(name)) continue;
    ++judged;
    Json args = contract::required_args(decl);
    args["apiBase"] = mock_->base("cp");
    Answer a = invoke(name, args);
    Json value = a.value();
    for (const auto& p : contract::reply_problems(decl, a.ok, value))
      problems += name + ": " + p + " (" + a.json + ")\n";
    if (!a.ok && value.is_object()) {
      cmd_errors.push_back(name);
      // The refusal itself reaches the page, not a stand-in.
      EXPECT_EQ(value.value("status", Json()), Json(401)) << name << " " << a.json;
    }
  }
  EXPECT_GT(judged, 20u);
  EXPECT_EQ(problems, "");
  // Not vacuous: the commands declared with CmdError did fail with one.
  std::vector<std::string> declared;
  for (const auto& [name, decl] : contract::document().at("commands").items())
    if (decl.at("error") == "CmdError" && decl.at("args").contains("apiBase")) declared.push_back(name);
  EXPECT_EQ(cmd_errors, declared);
}

}  // namespace
}  // namespace zorv::test
