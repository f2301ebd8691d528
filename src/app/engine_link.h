#pragma once
// What the shell and the dispatcher need of the connection engine. The engine
// installs its functions here when it is linked in; without it nothing can be
// connected, and the answers say exactly that.
#include <functional>

#include "base/json.h"

namespace zorv::app {

struct EngineLink {
  std::function<bool()> is_connected;            // a core process is held or TUN is on
  std::function<OJson()> proxy_guard_state;      // the `ProxyGuard` record
  std::function<void()> stop_blocking;           // the exit path's stop, run to completion
  std::function<void()> start_recovery;          // one-time crash recovery, in the background
  std::function<void()> resolve_ruleset_dir;     // cache the rule-set directory
};

EngineLink& engine_link();

bool engine_is_connected();
OJson engine_proxy_guard_state();
void engine_stop_blocking();

}  // namespace zorv::app
