#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "commands/commands.h"
#include "commands/records.h"
#include "dispatch/args.h"
#include "singbox/engine.h"
#include "singbox/log_ring.h"
#include "singbox/marker.h"
#include "singbox/probes.h"
#include "singbox/rules.h"
#include "base/deploy.h"
#include "base/fs.h"
#include "base/runtime.h"

namespace zorv::commands {

namespace {
using namespace singbox;
using dispatch::CallContext;
using dispatch::Mode;
using dispatch::reply_err;
using dispatch::reply_null;
using dispatch::reply_ok;

dispatch::Reply connect(Engine& engine, CallContext& c) {
  ZORV_ARG(present, dispatch::arg_present(c.args, "args", c.name));
  auto parsed = read_connect_args(*present);
  if (!parsed.ok()) return reply_err(dispatch::invalid_args_text("args", c.name, parsed.error()));
  auto st = engine.start(parsed->config_json, parsed->tun_mode);
  return st.ok() ? reply_null() : reply_err(st.error().outermost());
}

dispatch::Reply ping(CallContext& c) {
  ZORV_ARG(host, dispatch::arg_string(c.args, "host", c.name));
  ZORV_ARG(port, dispatch::arg_u16(c.args, "port", c.name));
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

void register_singbox(dispatch::CommandTable& table, singbox::Engine& engine) {
  table.add({"cmd_connect", Mode::Async, [&engine](CallContext& c) { return connect(engine, c); }});
  table.add({"cmd_disconnect", Mode::Async, [&engine](CallContext&) {
               auto st = engine.stop();
               return st.ok() ? reply_null() : reply_err(st.error().outermost());
             }});
  table.add({"cmd_install_tun_helper", Mode::Async, [](CallContext&) { return reply_null(); }});
  table.add({"cmd_get_singbox_logs", Mode::Sync, [&engine](CallContext&) {
               Json lines = Json::array();
               for (auto& l : engine.logs().recent()) lines.push_back(std::move(l));
               return reply_ok(lines);
             }});
  table.add({"cmd_current_port", Mode::Sync, [&engine](CallContext&) { return reply_ok(Json(engine.listen_port())); }});
  table.add({"cmd_clash_port", Mode::Sync, [&engine](CallContext&) { return reply_ok(Json(engine.clash_port())); }});
  // The page's controller client asks for the secret over the bridge, which
  // answers only the app's own top frame; it never travels anywhere else.
  table.add(
      {"cmd_clash_secret", Mode::Sync, [&engine](CallContext&) { return reply_ok(Json(engine.controller_secret())); }});
  table.add({"cmd_is_admin", Mode::Sync, [](CallContext&) { return reply_ok(Json(is_elevated())); }});
  table.add({"cmd_clash_select", Mode::Async, [&engine](CallContext& c) {
               ZORV_ARG(tag, dispatch::arg_string(c.args, "tag", c.name));
               auto st = clash_select(engine, tag);
               return st.ok() ? reply_null() : reply_err(st.error().outermost());
             }});
  table.add({"cmd_test_proxy", Mode::Async,
             [&engine](CallContext&) { return dispatch::reply_ok_text(write(test_proxy_command(engine))); }});
  table.add({"cmd_probe_site", Mode::Async, [&engine](CallContext& c) {
               ZORV_ARG(url, dispatch::arg_string(c.args, "url", c.name));
               return dispatch::reply_ok_text(write(probe_site(local_proxy_url(engine), url, engine.clock())));
             }});
  table.add({"cmd_probe_direct", Mode::Async, [](CallContext& c) {
               ZORV_ARG(url, dispatch::arg_string(c.args, "url", c.name));
               return reply_ok(Json(probe_direct(url)));
             }});
  table.add({"cmd_exit_ip", Mode::Async, [&engine](CallContext&) {
               auto r = exit_ip(local_proxy_url(engine), deploy::get_string("trace_url"));
               return r ? reply_ok(Json::array({r->first, r->second})) : reply_null();
             }});
  table.add({"cmd_ping_node", Mode::Async, ping});
}

}  // namespace zorv::commands
