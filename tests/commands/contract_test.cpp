// The native half of the page–native contract (web/src/api/contract.json),
// judged through the real command table of the application:
// - every argument the contract declares is the one its command reads: left
//   out, the command answers the missing-key error for exactly that key; given
//   a value of another type, the invalid-args error for that key; the same for
//   every member of a record argument (the connects' "args", the tray state);
// - the commands that can run here without touching the network, the system
//   proxy or the window answer in the declared shape, and fail in the
//   declared form.
// Only the missing and wrong cases run the other commands: their readers stop
// before any work. The page's half is web/src/api/contract.test.ts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/application.h"
#include "contract.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"

using namespace zorv;
using namespace zorv::contract;

namespace {

// ---- the application's table, in a home of its own

std::filesystem::path home_dir() {
  return std::filesystem::temp_directory_path() / ("zorv-contract-" + std::to_string(::getpid()));
}

// The home goes when the tests are done (the application itself is never
// torn down: its detached command threads may still hold it).
class RemoveHome : public ::testing::Environment {
  void TearDown() override { std::filesystem::remove_all(home_dir()); }
};
const auto* const kRemoveHome = ::testing::AddGlobalTestEnvironment(new RemoveHome);

const dispatch::CommandTable& table() {
  static const dispatch::CommandTable* t = [] {
    auto home = home_dir();
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    return &(new app::Application())->commands();
  }();
  return *t;
}

struct Answer {
  bool answered = false;
  bool ok = false;
  Json value;
};

Answer call(const std::string& name, const Json& args) {
  auto done = std::make_shared<std::promise<dispatch::Reply>>();
  auto f = done->get_future();
  dispatch::Invocation inv;
  inv.name = name;
  inv.args = args;
  inv.resolve = [done](dispatch::Reply r) { done->set_value(std::move(r)); };
  if (!table().dispatch(std::move(inv))) return {};
  // A reader that does not stop where the contract says it must would let the
  // command run; the answer may then take a while, or never come.
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
  auto r = f.get();
  return {true, r.ok, Json::parse(r.json)};
}

std::string text_of(const Answer& a) {
  if (!a.answered) return "(no answer in time)";
  return std::string(a.ok ? "ok " : "err ") + dump(a.value);
}

// ---- the argument cases of one command

struct Case {
  std::string what;
  Json args;
  std::string expect;  // the whole error text, or its beginning
  bool prefix = false;
};

// Cases for the members of a record value under argument `key`, nested where
// a member is a record or a list of them; `wrap` puts the changed record back
// into the whole argument.
void record_cases(const std::string& cmd, const std::string& key, const Type& type,
                  const std::function<Json(const Json&)>& wrap, const std::string& path, std::vector<Case>& out) {
  const Type* rec = &type;
  bool list = type.kind == Type::Array;
  if (list) rec = &type.of[0];
  if (rec->kind != Type::Ref) return;
  Json value = sample(*rec);
  for (const auto& m : members(record_of(rec->name))) {
    auto put = [&](const Json& changed) { return wrap(list ? Json::array({changed}) : changed); };
    if (!m.optional) {
      Json without = value;
      without.erase(m.key);
      out.push_back({path + "." + m.key + " left out", put(without),
                     dispatch::invalid_args_text(key, cmd, dispatch::missing_field(m.key))});
    }
    if (auto w = wrong(m.type)) {
      Json bad = value;
      bad[m.key] = *w;
      out.push_back({path + "." + m.key + " of another type", put(bad),
                     dispatch::invalid_args_text(key, cmd, "invalid type: "), true});
    }
    record_cases(
        cmd, key, m.type,
        [&, m](const Json& inner) {
          Json changed = value;
          changed[m.key] = inner;
          return put(changed);
        },
        path + "." + m.key, out);
  }
}

std::vector<Case> argument_cases(const std::string& cmd, const Json& decl) {
  std::vector<Case> out;
  auto ms = members(decl.at("args"));
  Json base = Json::object();
  for (const auto& m : ms)
    if (!m.optional) base[m.key] = sample(m.type);
  for (const auto& m : ms) {
    if (!m.optional) {
      Json without = base;
      without.erase(m.key);
      out.push_back({m.key + " left out", without, dispatch::missing_key_text(m.key, cmd)});
    }
    if (auto w = wrong(m.type)) {
      Json bad = base;
      bad[m.key] = *w;
      out.push_back({m.key + " of another type", bad, dispatch::invalid_args_text(m.key, cmd, "invalid type: "), true});
    }
    record_cases(
        cmd, m.key, m.type,
        [&](const Json& inner) {
          Json changed = base;
          changed[m.key] = inner;
          return changed;
        },
        m.key, out);
  }
  return out;
}

std::string judge(const std::string& cmd, const Case& c) {
  Answer a = call(cmd, c.args);
  bool matched = a.answered && !a.ok && a.value.is_string() &&
                 (c.prefix ? a.value.get<std::string>().starts_with(c.expect) : a.value.get<std::string>() == c.expect);
  if (matched) return "";
  return cmd + ", " + c.what + " (" + dump(c.args) + "): expected " +
         (c.prefix ? "an error beginning " : "the error ") + dump(Json(c.expect)) + ", got " + text_of(a) + "\n";
}

// The commands that run here without the network, the system proxy, the core
// or a window: called with valid arguments, their answers are judged.
const char* const kRunnable[] = {
    "cmd_platform",         "cmd_client_ident",      "cmd_is_connected",       "cmd_proxy_guard",
    "cmd_current_port",     "cmd_clash_port",        "cmd_clash_secret",       "cmd_is_admin",
    "cmd_tun_helper_ready", "cmd_tray_shown",        "cmd_get_singbox_logs",   "cmd_client_config",
    "cmd_n3_line_roles",    "cmd_lkgc_status",       "cmd_lkgc_config",        "cmd_secret_set",
    "cmd_secret_get",       "cmd_secret_delete",     "cmd_install_tun_helper", "cmd_show_main_window",
    "cmd_hide_to_tray",     "cmd_relaunch_as_admin",
};

}  // namespace

TEST(Contract, EveryDeclaredArgumentIsTheOneItsCommandReads) {
  std::string problems;
  size_t cases = 0;
  for (const auto& [cmd, decl] : document().at("commands").items()) {
    for (const auto& c : argument_cases(cmd, decl)) {
      ++cases;
      problems += judge(cmd, c);
    }
  }
  EXPECT_GT(cases, 150u);
  EXPECT_EQ(problems, "");
}

TEST(Contract, CommandsThatRunHereAnswerInTheDeclaredShapeAndForm) {
  std::string problems;
  for (const char* name : kRunnable) {
    const Json& decl = document().at("commands").at(name);
    Json args = required_args(decl);
    Answer a = call(name, args);
    std::vector<std::string> p =
        a.answered ? reply_problems(decl, a.ok, a.value) : std::vector<std::string>{"no answer"};
    for (const auto& s : p) problems += std::string(name) + " " + dump(args) + ": " + s + " (" + text_of(a) + ")\n";
  }
  EXPECT_EQ(problems, "");
}
