#include "shell/plugins.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "updater/updater.h"

namespace zorv::shell {

namespace {

using dispatch::CallContext;
using dispatch::Mode;
using dispatch::Reply;

// Updates found by "check", kept for the "download_and_install" that follows,
// and the listener ids handed out; shared by the rows that use them.
struct PluginState {
  struct PendingUpdate {
    updater::Updater up;
    updater::Update update;
  };
  std::mutex mu;
  std::map<int, PendingUpdate> updates;
  int next_rid = 1;
  std::atomic<int> next_listener{1};
};

std::string arg_str(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The updater's calls do network work: they are tasks of their own, so the
// event loop never waits for them.
Reply updater_check(PluginState& state, const Manifest& manifest, CallContext& c) {
  const Json& args = c.args;
  updater::Options opts;
  if (auto t = args.find("timeout"); t != args.end() && t->is_number() && t->get<double>() > 0)
    opts.timeout = std::chrono::milliseconds(static_cast<int64_t>(t->get<double>()));
  if (auto h = args.find("headers"); h != args.end() && h->is_array())
    for (const auto& pair : *h)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        opts.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  auto it = manifest.plugins.find("updater");
  Json settings = it != manifest.plugins.end() ? *it : Json();
  auto up = updater::Updater::build(settings, std::move(opts));
  if (!up) return dispatch::reply_err(up.error());
  auto found = up->check();
  if (!found) return dispatch::reply_err(found.error());
  if (!*found) return dispatch::reply_null();
  const updater::Update& u = **found;
  Json answer{{"rid", 0}, {"version", u.version}, {"currentVersion", u.current_version}, {"body", u.notes}};
  std::lock_guard lk(state.mu);
  int rid = state.next_rid++;
  answer["rid"] = rid;
  state.updates.insert_or_assign(rid, PluginState::PendingUpdate{std::move(up).value(), u});
  return dispatch::reply_ok(answer);
}

Reply updater_download_and_install(PluginState& state, CallContext& c) {
  std::optional<PluginState::PendingUpdate> pending;
  if (auto r = c.args.find("rid"); r != c.args.end() && r->is_number_integer()) {
    std::lock_guard lk(state.mu);
    auto it = state.updates.find(r->get<int>());
    if (it != state.updates.end()) pending = it->second;
  }
  if (!pending) return dispatch::reply_err("resource id is invalid");
  constexpr std::string_view kEvent = "updater-progress";
  dispatch::Shell* shell = c.shell;
  auto emit = [shell, kEvent](const Json& payload) {
    if (shell) shell->emit(kEvent, dump(payload));
  };
  updater::Progress progress;
  progress.started = [emit](std::optional<uint64_t> len) {
    emit(Json{{"event", "Started"}, {"data", {{"contentLength", len ? Json(*len) : Json()}}}});
  };
  progress.chunk = [emit](uint64_t n) { emit(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
  progress.finished = [emit] { emit(Json{{"event", "Finished"}}); };
  auto done = pending->up.download_and_install(pending->update, progress);
  return done ? dispatch::reply_null() : dispatch::reply_err(done.error());
}

}  // namespace

void register_portable_plugins(dispatch::CommandTable& table, const Manifest& manifest) {
  auto state = std::make_shared<PluginState>();
  const Manifest* m = &manifest;
  table.add({"plugin:updater|check", Mode::Async, [state, m](CallContext& c) { return updater_check(*state, *m, c); }});
  table.add({"plugin:updater|download_and_install", Mode::Async,
             [state](CallContext& c) { return updater_download_and_install(*state, c); }});
  for (std::string_view name : {"plugin:event|listen", "plugin:event|unlisten"})
    table.add({name, Mode::Sync, [state](CallContext&) { return dispatch::reply_ok(Json(state->next_listener++)); }});
  for (std::string_view name : {"plugin:event|emit", "plugin:event|emit_to"})
    table.add({name, Mode::Sync, [](CallContext& c) {
                 auto payload = c.args.contains("payload") ? c.args["payload"] : Json();
                 if (c.shell) c.shell->emit(arg_str(c.args, "event"), dump(payload));
                 return dispatch::reply_null();
               }});
  table.add({"plugin:process|exit", Mode::Sync, [](CallContext& c) {
               const Json& args = c.args;
               int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
               if (c.shell) c.shell->request_exit(code);
               return dispatch::reply_null();
             }});
  table.add({"plugin:app|name", Mode::Sync, [m](CallContext&) { return dispatch::reply_ok(Json(m->product_name)); }});
  table.add({"plugin:app|version", Mode::Sync, [m](CallContext&) { return dispatch::reply_ok(Json(m->version)); }});
  table.add(
      {"plugin:app|identifier", Mode::Sync, [m](CallContext&) { return dispatch::reply_ok(Json(m->identifier)); }});
  table.add({"plugin:app|shell_version", Mode::Sync,
             [](CallContext&) { return dispatch::reply_ok(Json(std::string("zorv-shell-1"))); }});
  table.add({"plugin:app|bundle_type", Mode::Sync, [](CallContext&) { return dispatch::reply_null(); }});
}

}  // namespace zorv::shell
