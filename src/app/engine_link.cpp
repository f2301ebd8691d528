#include "app/engine_link.h"

namespace zorv::app {

EngineLink& engine_link() {
  static EngineLink link;
  return link;
}

bool engine_is_connected() {
  auto& l = engine_link();
  return l.is_connected ? l.is_connected() : false;
}

OJson engine_proxy_guard_state() {
  auto& l = engine_link();
  if (l.proxy_guard_state) return l.proxy_guard_state();
  OJson j;
  j["mode"] = "off";
  j["ok"] = false;
  j["checked"] = true;
  j["detail"] = "未连接";
  j["repairs"] = 0;
  j["last_error"] = "";
  return j;
}

void engine_stop_blocking() {
  auto& l = engine_link();
  if (l.stop_blocking) l.stop_blocking();
}

}  // namespace zorv::app
