#include "singbox/marker.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/paths.h"
#include "singbox/engine.h"
#include "singbox/sysproxy.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"

namespace zorv::singbox {

namespace {
constexpr const char* kTarget = "zorvvpn_lib::singbox";

template <typename T>
std::optional<T> as_uint(const Json& v) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return std::nullopt;
  uint64_t n = v.get<uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}
}  // namespace

std::string write_marker_json(const SessionMarker& m) {
  OJson j = OJson::object();
  j["mode"] = m.mode;
  j["port"] = m.port;
  j["pid"] = m.pid;
  return dump(j);
}

std::optional<SessionMarker> read_marker_json(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc.ok()) return std::nullopt;
  const Json* mode = nullptr;
  const Json* port = nullptr;
  const Json* pid = nullptr;
  if (doc->is_object()) {
    auto m = doc->find("mode"), p = doc->find("port"), i = doc->find("pid");
    if (m == doc->end() || p == doc->end() || i == doc->end()) return std::nullopt;
    mode = &*m, port = &*p, pid = &*i;
  } else if (doc->is_array() && doc->size() == 3) {
    mode = &(*doc)[0], port = &(*doc)[1], pid = &(*doc)[2];
  } else {
    return std::nullopt;
  }
  if (!mode->is_string()) return std::nullopt;
  auto po = as_uint<uint16_t>(*port);
  auto pi = as_uint<uint32_t>(*pid);
  if (!po || !pi) return std::nullopt;
  return SessionMarker{mode->get<std::string>(), *po, *pi};
}

std::string marker_debug(const std::optional<SessionMarker>& m) {
  if (!m) return "None";
  return "Some(SessionMarker { mode: " + Json(m->mode).dump() + ", port: " + std::to_string(m->port) +
         ", pid: " + std::to_string(m->pid) + " })";
}

void write_session_marker(bool tun, uint16_t listen_port, uint32_t core_pid) {
  auto dir = paths::bootstrap_dir();
  if (!dir) return;
  SessionMarker m{tun ? "tun" : "proxy", listen_port, core_pid};
  if (!fs::ensure_dir(*dir, 0700).ok()) return;
  (void)fs::atomic_write(*dir / kMarkerFileName, write_marker_json(m), 0600);
}

void remove_session_marker() {
  auto dir = paths::bootstrap_dir();
  if (!dir) return;
  ::unlink((*dir / kMarkerFileName).c_str());
}

void clear_stale_system_proxy(uint16_t port) { (void)repair_system_proxy({port}); }

std::optional<uint16_t> marker_port() {
  auto dir = paths::bootstrap_dir();
  if (!dir) return std::nullopt;
  auto text = fs::read_file(*dir / kMarkerFileName);
  if (!text) return std::nullopt;
  auto m = read_marker_json(*text);
  if (!m || m->mode != "proxy") return std::nullopt;
  return m->port;
}

void recover_after_unclean_exit(const Engine& engine) {
  static std::once_flag once;
  std::call_once(once, [&engine] {
    if (engine.is_running()) return;
    auto dir = paths::bootstrap_dir();
    if (!dir) return;
    auto text = fs::read_file(*dir / kMarkerFileName);
    if (!text) {
      // No marker but kept settings: a switch on or off of ours was cut short
      // after the marker went; the kept values tell what to put back.
      (void)repair_system_proxy({});
      return;
    }
    auto marker = read_marker_json(*text);
    ZLOG_WARN(kTarget, "上次会话没正常断开({}), 清理残留内核 / 系统代理", marker_debug(marker));
    std::vector<uint16_t> ports;
    if (marker && marker->mode == "proxy") ports.push_back(marker->port);
    // The marker goes only once the desktop reads back as intended: a repair
    // cut short (another kill, a failing gsettings) is tried again next start.
    if (auto st = repair_system_proxy(ports); !st.ok()) {
      ZLOG_WARN(kTarget, "系统代理未能复原, 下次启动再试: {}", st.error().outermost());
      return;
    }
    remove_session_marker();
  });
}

}  // namespace zorv::singbox
