// The names of the page–native contract (web/src/api/contract.json): the
// native table registers exactly its "commands"; every name the page calls is
// registered or still "to_come"; a name "to_come" is not registered yet and
// still called; every plug-in command the page calls is declared under
// "plugins", granted and implemented.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/application.h"
#include "shell/plugins.h"
#include "shell/plugins_gtk.h"

using namespace zorv;

namespace {

using Names = std::set<std::string>;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names under `key`: the members of an object, the elements of a list.
Names list(const char* key) {
  Json doc = Json::parse(read_all(ZORV_CONTRACT));
  Names out;
  const Json& section = doc.at(key);
  if (section.is_object()) {
    for (const auto& [name, _] : section.items()) out.insert(name);
  } else {
    for (const auto& n : section) out.insert(n.get<std::string>());
  }
  return out;
}

const dispatch::CommandTable& table() {
  static const dispatch::CommandTable* t = [] {
    auto* a = new app::Application();
    static const shell::Manifest* manifest = new shell::Manifest(shell::build_manifest());
    shell::register_portable_plugins(a->commands(), *manifest);
    shell::register_window_plugins(a->commands(), nullptr);
    return &a->commands();
  }();
  return *t;
}

Names registered_app_commands() {
  Names out;
  for (const auto* row : table().rows())
    if (!dispatch::is_plugin_command(row->name)) out.emplace(row->name);
  return out;
}

// Every quoted command name in the page's own sources (not its tests).
Names page_calls(const std::regex& name) {
  Names out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ZORV_WEB_SRC)) {
    const auto& p = e.path();
    std::string file = p.filename().string();
    if (!e.is_regular_file() || (p.extension() != ".ts" && p.extension() != ".tsx")) continue;
    if (file.find(".test.") != std::string::npos || p.string().find("/src/test/") != std::string::npos) continue;
    // The generated declarations name every command; they call none.
    if (file == "contract.gen.ts") continue;
    std::string text = read_all(p);
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) out.insert((*it)[1]);
  }
  return out;
}

std::string join(const Names& n) {
  std::string s;
  for (const auto& x : n) s += (s.empty() ? "" : ", ") + x;
  return s;
}

Names minus(const Names& a, const Names& b) {
  Names out;
  for (const auto& x : a)
    if (!b.count(x)) out.insert(x);
  return out;
}

}  // namespace

TEST(CommandNames, NativeRegistersExactlyTheListedCommands) {
  Names native = registered_app_commands();
  Names listed = list("commands");
  EXPECT_EQ(join(minus(native, listed)), "") << "registered but not in contract.json";
  EXPECT_EQ(join(minus(listed, native)), "") << "listed in contract.json but not registered";
  Names to_come = list("to_come");
  Names built;
  for (const auto& n : to_come)
    if (native.count(n)) built.insert(n);
  EXPECT_EQ(join(built), "") << "built: move these from \"to_come\" to \"commands\"";
}

TEST(CommandNames, ThePageCallsOnlyListedCommands) {
  Names calls = page_calls(std::regex(R"(['"`](cmd_[a-z0-9_]+)['"`])"));
  ASSERT_FALSE(calls.empty());
  Names known = list("commands");
  Names to_come = list("to_come");
  known.insert(to_come.begin(), to_come.end());
  EXPECT_EQ(join(minus(calls, known)), "") << "the page calls commands the native side does not register";
  EXPECT_EQ(join(minus(to_come, calls)), "") << "\"to_come\" names the page no longer calls";
}

TEST(CommandNames, ThePagesPluginCallsAreGrantedAndImplemented) {
  Names calls = page_calls(std::regex(R"(['"`](plugin:[a-z_]+\|[a-z_]+)['"`])"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(join(calls), join(list("plugins"))) << "the page's plug-in calls and contract.json's \"plugins\"";
  for (const auto& name : calls) {
    const auto* row = table().find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->grant, dispatch::Grant::MainWindow) << name;
    EXPECT_TRUE(row->handler) << name;
  }
}
