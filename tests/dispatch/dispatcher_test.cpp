#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "n3/upload.h"
#include "telemetry/queue.h"
#include "app/application.h"
#include "commands/commands.h"
#include "dispatch/args.h"
#include "dispatch/dispatcher.h"

using namespace zorv;
using namespace zorv::dispatch;

namespace {

struct Answer {
  bool recognised;
  Reply reply;
};

// The application's commands and the test commands below, on one table.
CommandTable& table() {
  static CommandTable* t = [] {
    // The parts the commands act on, as the composition root builds them.
    static auto* config = new api::ClientConfig();
    static auto* engine = new singbox::Engine(*config);
    static auto* core = new app::EngineCore(*engine);
    static auto* client = new api::Client(*core, *config);
    static auto* secrets = new secrets::Store();
    static auto* tray = new tray::Tray();
    static auto* queue = new telemetry::Queue(*config);
    static auto* uploader = new n3::Uploader();
    auto* t = new CommandTable();
    commands::register_all(*t, commands::Parts{*client, *engine, *secrets, *tray, *queue, *uploader, Json()});
    return t;
  }();
  return *t;
}

Answer call(const std::string& name, const Json& args = Json::object()) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Reply out;
  Invocation inv;
  inv.name = name;
  inv.args = args;
  inv.resolve = [&](Reply r) {
    std::lock_guard lk(mu);
    out = std::move(r);
    done = true;
    cv.notify_all();
  };
  bool rec = table().dispatch(std::move(inv));
  if (!rec) return {false, {}};
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
  return {true, out};
}

class Dispatcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CommandTable& t = table();
    // Test commands with every argument kind, registered like real ones.
    t.add({"cmd_test_kinds", Mode::Sync, [](CallContext& c) {
             ZORV_ARG(s, arg_string(c.args, "apiBase", c.name));
             ZORV_ARG(o, arg_opt_string(c.args, "totpCode", c.name));
             ZORV_ARG(p, arg_u16(c.args, "port", c.name));
             ZORV_ARG(l, arg_string_list(c.args, "bases", c.name));
             ZORV_ARG(a, arg_any(c.args, "report", c.name));
             OJson j;
             j["s"] = s;
             j["o"] = o ? Json(*o) : Json();
             j["p"] = p;
             j["l"] = l;
             j["a"] = a;
             return reply_ok(j);
           }});
    t.add({"cmd_test_throws", Mode::Sync,
           [](CallContext& c) -> Reply { return reply_ok(Json(c.args.at("x").get<std::string>())); }});
    t.add({"cmd_test_async_throws", Mode::Async,
           [](CallContext& c) -> Reply { return reply_ok(Json(c.args.at("x").get<std::string>())); }});
    t.add({"cmd_test_async", Mode::Async, [](CallContext& c) {
             ZORV_ARG(s, arg_string(c.args, "x", c.name));
             return reply_ok(Json(s + "!"));
           }});
  }
};

}  // namespace

TEST_F(Dispatcher, UnknownNamesAreNotRecognised) {
  for (const char* name : {"CMD_PLATFORM", "cmd_platform ", "platform", "cmd_platfor", "cmd_", "",
                           "cmd_aaaaaaaaaaaaaaaaaaaaaaaaa", "cmd_login2"}) {
    EXPECT_FALSE(call(name).recognised) << name;
  }
  EXPECT_EQ(not_found_text("cmd_x"), "Command cmd_x not found");
}

TEST_F(Dispatcher, OwnCommands) {
  struct Case {
    const char* name;
    bool ok;
    const char* json;
  } cases[] = {
      {"cmd_tun_helper_ready", true, "true"},
      {"cmd_is_connected", true, "false"},
      {"cmd_relaunch_as_admin", false, "\"当前平台暂不支持自动 elevate，请手动 sudo 启动\""},
      {"cmd_platform", true, "\"linux\""},
      {"cmd_client_ident", true,
       R"({"ident":"linux/0.5.34","platform":"linux","version":"0.5.34","header":"x-zorv-client","update_check_timeout_ms":10000})"},
      {"cmd_proxy_guard", true,
       R"({"mode":"off","ok":false,"checked":true,"detail":"未连接","repairs":0,"last_error":""})"},
      {"cmd_show_main_window", true, "null"},
      {"cmd_hide_to_tray", true, "null"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name);
    ASSERT_TRUE(a.recognised) << c.name;
    EXPECT_EQ(a.reply.ok, c.ok) << c.name;
    EXPECT_EQ(a.reply.json, c.json) << c.name;
  }
}

TEST_F(Dispatcher, ArgumentKindsTable) {
  const Json good = Json::parse(R"({"apiBase":"b","port":443,"bases":["x"],"report":null,"extra":1})");
  auto ok = call("cmd_test_kinds", good);
  ASSERT_TRUE(ok.reply.ok) << ok.reply.json;
  EXPECT_EQ(ok.reply.json, R"({"s":"b","o":null,"p":443,"l":["x"],"a":null})");

  const std::string pre = "invalid args ";
  struct Case {
    const char* patch;  // merged over `good`
    const char* error;
  } cases[] = {
      {R"({"apiBase":null})",
       "invalid args `apiBase` for command `cmd_test_kinds`: invalid type: null, expected a string"},
      {R"({"apiBase":5})",
       "invalid args `apiBase` for command `cmd_test_kinds`: invalid type: integer `5`, expected a string"},
      {R"({"totpCode":7})",
       "invalid args `totpCode` for command `cmd_test_kinds`: invalid type: integer `7`, expected a string"},
      {R"({"port":70000})",
       "invalid args `port` for command `cmd_test_kinds`: invalid value: integer `70000`, expected u16"},
      {R"({"port":-1})", "invalid args `port` for command `cmd_test_kinds`: invalid value: integer `-1`, expected u16"},
      {R"({"port":"80"})",
       "invalid args `port` for command `cmd_test_kinds`: invalid type: string \"80\", expected u16"},
      {R"({"bases":"x"})",
       "invalid args `bases` for command `cmd_test_kinds`: invalid type: string \"x\", expected a sequence"},
      {R"({"bases":["x",1]})",
       "invalid args `bases` for command `cmd_test_kinds`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    Json args = good;
    args.merge_patch(Json::parse(c.patch));
    if (Json::parse(c.patch).begin().value().is_null()) args[Json::parse(c.patch).begin().key()] = nullptr;
    auto a = call("cmd_test_kinds", args);
    EXPECT_FALSE(a.reply.ok) << c.patch;
    EXPECT_EQ(a.reply.json, dump(Json(c.error))) << c.patch;
  }
  // Missing keys: the first missing one in reading order is reported.
  Json missing = good;
  missing.erase("port");
  missing.erase("report");
  EXPECT_EQ(
      call("cmd_test_kinds", missing).reply.json,
      dump(Json("invalid args `port` for command `cmd_test_kinds`: command cmd_test_kinds missing required key port")));
  missing["port"] = 1;
  EXPECT_EQ(
      call("cmd_test_kinds", missing).reply.json,
      dump(Json(
          "invalid args `report` for command `cmd_test_kinds`: command cmd_test_kinds missing required key report")));
}

TEST_F(Dispatcher, AsyncCommandsAnswerFromTheirTask) {
  auto a = call("cmd_test_async", Json{{"x", "hi"}});
  EXPECT_TRUE(a.reply.ok);
  EXPECT_EQ(a.reply.json, "\"hi!\"");
  auto e = call("cmd_test_async", Json::object());
  EXPECT_EQ(e.reply.json,
            dump(Json("invalid args `x` for command `cmd_test_async`: command cmd_test_async missing required key x")));
}

TEST_F(Dispatcher, ABodyThatThrowsIsAnsweredWithAnErrorOnce) {
  for (const char* name : {"cmd_test_throws", "cmd_test_async_throws"}) {
    auto a = call(name, Json{{"x", 5}});
    ASSERT_TRUE(a.recognised) << name;
    EXPECT_FALSE(a.reply.ok) << name;
    EXPECT_EQ(a.reply.json.rfind("\"任务失败: ", 0), 0u) << name << " " << a.reply.json;
    auto fine = call(name, Json{{"x", "y"}});
    EXPECT_EQ(fine.reply.json, "\"y\"") << name;
  }
}
