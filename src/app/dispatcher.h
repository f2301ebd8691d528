#pragma once
// The single handler behind the page's command bridge: exact name match, the
// arguments each command reads, and an answer delivered exactly once.
#include <functional>
#include <string>
#include <string_view>

#include "app/shell.h"
#include "base/json.h"

namespace zorv::app {

// JSON text of an answer: a success value, or an error value (a JSON string or
// a `CmdError` object).
struct Reply {
  bool ok = true;
  std::string json = "null";
};

Reply reply_null();
Reply reply_ok(const OJson& value);
Reply reply_ok(const Json& value);
Reply reply_ok_text(std::string json_text);
Reply reply_err(std::string_view message);
Reply reply_err(const std::string& message);
Reply reply_err(const char* message);
Reply reply_err(const OJson& value);

struct Invocation {
  std::string name;
  Json args = Json::object();
  std::function<void(Reply)> resolve;
  Shell* shell = nullptr;
  int webview_id = 0;
};

// Context a command body sees.
struct CallContext {
  const std::string& name;
  const Json& args;
  Shell* shell;
  int webview_id;
};

enum class Mode { Sync, Async };
using Handler = std::function<Reply(CallContext&)>;

struct CommandEntry {
  std::string_view name;  // must be a string literal: the table keeps the view
  Mode mode;
  Handler handler;
};

// Registers a command; called once per command at start-up, before dispatch.
void register_command(CommandEntry entry);
// Registers every command the application has.
void register_all_commands();

// Returns true when the name is a command (it has answered or will answer
// through `resolve`), false when it is not (nothing answered).
bool dispatch(Invocation&& inv);

// The bridge's own answers around the dispatcher.
std::string not_found_text(std::string_view name);

}  // namespace zorv::app
