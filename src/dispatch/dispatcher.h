#pragma once
// The one command table behind the page's command bridge and the headless
// runner: exact name match, the arguments each command reads, an answer
// delivered exactly once, and for the shell's plug-in commands the window's
// permission grant beside the implementation.
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dispatch/shell.h"

namespace zorv::dispatch {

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

// The window's permission for a plug-in command ("plugin:<plugin>|<command>").
// Application commands need none: the bridge already admits only the app's
// own page.
enum class Grant {
  None,        // not granted: the page is refused
  MainWindow,  // granted to the local page in the window "main"
};

struct CommandEntry {
  std::string_view name;  // must be a string literal: the table keeps the view
  Mode mode = Mode::Sync;
  Handler handler;  // empty: a granted plug-in command this platform does not offer
  Grant grant = Grant::None;
  // For a granted command that takes a URL: the URLs it may be given.
  std::string_view scope_url_glob = {};
};

class CommandTable {
 public:
  CommandTable() = default;
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // Adds a row; called at start-up, before dispatch. A plug-in command may
  // come twice, once with its grant and once with its implementation, and the
  // two halves make one row; anything else registered twice is a defect.
  void add(CommandEntry entry);

  const CommandEntry* find(std::string_view name) const;
  // Every row, in registration order.
  std::vector<const CommandEntry*> rows() const;

  // Returns true when the name is a command (it has answered or will answer
  // through `resolve`), false when it is not (nothing answered).
  bool dispatch(Invocation&& inv) const;

 private:
  static constexpr size_t kMinName = 9;
  static constexpr size_t kMaxName = 64;
  std::deque<CommandEntry> entries_;  // stable addresses
  // Bucketed by name length so a lookup compares only names of the right
  // size and never allocates.
  std::vector<std::vector<CommandEntry*>> by_length_ = std::vector<std::vector<CommandEntry*>>(kMaxName + 1);
};

inline constexpr std::string_view kPluginPrefix = "plugin:";
inline bool is_plugin_command(std::string_view name) { return name.substr(0, kPluginPrefix.size()) == kPluginPrefix; }

// The bridge's own answers around the dispatcher.
std::string not_found_text(std::string_view name);

}  // namespace zorv::dispatch
