#include "singbox/commands.h"

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "api/engine_view.h"
#include "app/args.h"
#include "app/dispatcher.h"
#include "app/engine_link.h"
#include "app/records.h"
#include "singbox/engine.h"
#include "singbox/log_ring.h"
#include "singbox/marker.h"
#include "singbox/probes.h"
#include "singbox/rules.h"
#include "base/deploy.h"
#include "base/fs.h"
#include "base/runtime.h"


namespace zorv::singbox {

namespace {
using app::CallContext;
using app::Mode;
using app::reply_err;
using app::reply_null;
using app::reply_ok;

void install_links() {
  auto& link = app::engine_link();
  link.is_connected = [] { return is_running(); };
  link.proxy_guard_state = [] { return proxy_guard_state(); };
  link.stop_blocking = [] { (void)stop(); };
  link.start_recovery = [] { std::thread([] { recover_after_unclean_exit(); }).detach(); };
  link.resolve_ruleset_dir = [] { (void)ruleset_dir(); };
  auto& view = api::engine_view();
  view.core_connected = [] { return is_running(); };
  view.listen_port = [] { return listen_port().load(); };
  view.bundled_ruleset_tags = [] { return bundled_ruleset_tags(); };
}

app::Reply connect(CallContext& c) {
  ZORV_ARG(present, app::arg_present(c.args, "args", c.name));
  auto parsed = app::read_connect_args(*present);
  if (!parsed.ok()) return reply_err(app::invalid_args_text("args", c.name, parsed.error()));
  auto st = start(parsed->config_json, parsed->tun_mode);
  return st.ok() ? reply_null() : reply_err(st.error().outermost());
}

app::Reply ping(CallContext& c) {
  ZORV_ARG(host, app::arg_string(c.args, "host", c.name));
  ZORV_ARG(port, app::arg_u16(c.args, "port", c.name));
  // The resolver and the connect block; they run on the blocking pool.
  auto task = std::make_shared<std::packaged_task<Result<uint32_t>()>>([host, port] { return ping_node(host, port); });
  auto fut = task->get_future();
  runtime::spawn_blocking([task] { (*task)(); });
  try {
    auto r = fut.get();
    return r.ok() ? reply_ok(Json(*r)) : reply_err(r.error().outermost());
  } catch (const std::exception& e) {
    return reply_err(std::string("任务失败: ") + e.what());
  }
}
}  // namespace

bool is_elevated_from_status(const char* text) {
  std::string_view s(text);
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 4) == "Uid:") {
      std::string rest(line.substr(4));
      size_t b = rest.find_first_not_of(" \t");
      if (b == std::string::npos) return false;
      size_t e = rest.find_first_of(" \t", b);
      std::string piece = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
      if (piece.empty() || piece.size() > 10 || piece.find_first_not_of("0123456789") != std::string::npos) return false;
      unsigned long long v = std::stoull(piece);
      if (v > 0xFFFFFFFFull) return false;
      return v == 0;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

bool is_elevated() {
  auto text = fs::read_file("/proc/self/status");
  return text && is_elevated_from_status(text->c_str());
}

void register_commands() {
  static bool done = false;
  if (done) return;
  done = true;
  install_links();
  app::register_command({"cmd_connect", Mode::Async, connect});
  app::register_command({"cmd_disconnect", Mode::Async, [](CallContext&) {
                           auto st = stop();
                           return st.ok() ? reply_null() : reply_err(st.error().outermost());
                         }});
  app::register_command({"cmd_install_tun_helper", Mode::Async, [](CallContext&) { return reply_null(); }});
  app::register_command({"cmd_get_singbox_logs", Mode::Sync, [](CallContext&) {
                           Json lines = Json::array();
                           for (auto& l : recent_logs()) lines.push_back(std::move(l));
                           return reply_ok(lines);
                         }});
  app::register_command({"cmd_current_port", Mode::Sync,
                         [](CallContext&) { return reply_ok(Json(listen_port().load())); }});
  app::register_command({"cmd_clash_port", Mode::Sync,
                         [](CallContext&) { return reply_ok(Json(clash_port().load())); }});
  app::register_command({"cmd_is_admin", Mode::Sync, [](CallContext&) { return reply_ok(Json(is_elevated())); }});
  app::register_command({"cmd_clash_select", Mode::Async, [](CallContext& c) {
                           ZORV_ARG(tag, app::arg_string(c.args, "tag", c.name));
                           auto st = clash_select(tag);
                           return st.ok() ? reply_null() : reply_err(st.error().outermost());
                         }});
  app::register_command({"cmd_test_proxy", Mode::Async,
                         [](CallContext&) { return app::reply_ok_text(app::write(test_proxy_command())); }});
  app::register_command({"cmd_probe_site", Mode::Async, [](CallContext& c) {
                           ZORV_ARG(url, app::arg_string(c.args, "url", c.name));
                           return app::reply_ok_text(app::write(probe_site(local_proxy_url(), url)));
                         }});
  app::register_command({"cmd_probe_direct", Mode::Async, [](CallContext& c) {
                           ZORV_ARG(url, app::arg_string(c.args, "url", c.name));
                           return reply_ok(Json(probe_direct(url)));
                         }});
  app::register_command({"cmd_exit_ip", Mode::Async, [](CallContext&) {
                           auto r = exit_ip(local_proxy_url(), deploy::get_string("trace_url"));
                           return r ? reply_ok(Json::array({r->first, r->second})) : reply_null();
                         }});
  app::register_command({"cmd_ping_node", Mode::Async, ping});
}

}  // namespace zorv::singbox
