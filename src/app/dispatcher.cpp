#include "app/dispatcher.h"

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::app {

namespace {

// Command names are 9 to 26 bytes long; the table is bucketed by length so a
// lookup compares only names of the right size and never allocates.
constexpr size_t kMinName = 9;
constexpr size_t kMaxName = 26;

struct Table {
  std::deque<CommandEntry> entries;  // stable addresses
  std::array<std::vector<const CommandEntry*>, kMaxName + 1> by_length{};
};

Table& table() {
  static Table t;
  return t;
}

const CommandEntry* lookup(std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const CommandEntry* entry : table().by_length[name.size()]) {
    if (std::memcmp(entry->name.data(), name.data(), name.size()) == 0) return entry;
  }
  return nullptr;
}

}  // namespace

Reply reply_null() { return Reply{true, "null"}; }
Reply reply_ok(const OJson& value) { return Reply{true, dump(value)}; }
Reply reply_ok(const Json& value) { return Reply{true, dump(value)}; }
Reply reply_ok_text(std::string json_text) { return Reply{true, std::move(json_text)}; }
Reply reply_err(std::string_view message) { return Reply{false, dump(Json(std::string(message)))}; }
Reply reply_err(const std::string& message) { return reply_err(std::string_view(message)); }
Reply reply_err(const char* message) { return reply_err(std::string_view(message)); }
Reply reply_err(const OJson& value) { return Reply{false, dump(value)}; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void register_command(CommandEntry entry) {
  if (entry.name.size() < kMinName || entry.name.size() > kMaxName) std::abort();  // a build defect
  if (lookup(entry.name)) std::abort();                                            // registered twice
  Table& t = table();
  t.entries.push_back(std::move(entry));
  const CommandEntry* stored = &t.entries.back();
  t.by_length[stored->name.size()].push_back(stored);
}

namespace {
// A body that throws still answers, once, with the failure's text; on the main
// thread an escaping exception would cross the GTK callback and end the app.
Reply run_body(const CommandEntry* entry, Invocation& inv) {
  CallContext ctx{inv.name, inv.args, inv.shell, inv.webview_id};
  try {
    return entry->handler(ctx);
  } catch (const std::exception& e) {
    return reply_err(std::string("任务失败: ") + e.what());
  }
}
}  // namespace

bool dispatch(Invocation&& inv) {
  const CommandEntry* entry = lookup(inv.name);
  if (!entry) return false;
  if (entry->mode == Mode::Sync) {
    Reply r = run_body(entry, inv);
    inv.resolve(std::move(r));
    return true;
  }
  // Each asynchronous command is its own task and may block on the network
  // for seconds; a thread of its own keeps one slow call from holding up others.
  std::thread([entry, inv = std::move(inv)]() mutable {
    Reply r = run_body(entry, inv);
    inv.resolve(std::move(r));
  }).detach();
  return true;
}

}  // namespace zorv::app
