#include "dispatch/dispatcher.h"

#include <cstdlib>
#include <cstring>
#include <thread>

namespace zorv::dispatch {

Reply reply_null() { return Reply{true, "null"}; }
Reply reply_ok(const OJson& value) { return Reply{true, dump(value)}; }
Reply reply_ok(const Json& value) { return Reply{true, dump(value)}; }
Reply reply_ok_text(std::string json_text) { return Reply{true, std::move(json_text)}; }
Reply reply_err(std::string_view message) { return Reply{false, dump(Json(std::string(message)))}; }
Reply reply_err(const std::string& message) { return reply_err(std::string_view(message)); }
Reply reply_err(const char* message) { return reply_err(std::string_view(message)); }
Reply reply_err(const OJson& value) { return Reply{false, dump(value)}; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

const CommandEntry* CommandTable::find(std::string_view name) const {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const CommandEntry* entry : by_length_[name.size()]) {
    if (std::memcmp(entry->name.data(), name.data(), name.size()) == 0) return entry;
  }
  return nullptr;
}

void CommandTable::add(CommandEntry entry) {
  if (entry.name.size() < kMinName || entry.name.size() > kMaxName) std::abort();  // a build defect
  for (CommandEntry* row : by_length_[entry.name.size()]) {
    if (row->name != entry.name) continue;
    // The grant half and the implementation half of one plug-in command.
    bool halves = is_plugin_command(entry.name) && (!row->handler || !entry.handler) &&
                  (row->grant == Grant::None || entry.grant == Grant::None);
    if (!halves) std::abort();  // registered twice
    if (entry.handler) {
      row->handler = std::move(entry.handler);
      row->mode = entry.mode;
    }
    if (entry.grant != Grant::None) {
      row->grant = entry.grant;
      row->scope_url_glob = entry.scope_url_glob;
    }
    return;
  }
  entries_.push_back(std::move(entry));
  CommandEntry* stored = &entries_.back();
  by_length_[stored->name.size()].push_back(stored);
}

std::vector<const CommandEntry*> CommandTable::rows() const {
  std::vector<const CommandEntry*> out;
  for (const auto& e : entries_) out.push_back(&e);
  return out;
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

bool CommandTable::dispatch(Invocation&& inv) const {
  const CommandEntry* entry = find(inv.name);
  if (!entry) return false;
  if (!entry->handler) {
    inv.resolve(reply_err("Command " + inv.name + " is not available on this platform"));
    return true;
  }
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

}  // namespace zorv::dispatch
