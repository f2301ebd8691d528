#pragma once
// What the page is shown about the system proxy: whether we are taking over the
// desktop's traffic, in which mode, and the last error met while switching the
// system proxy on. The generation counter lets a guard task started by an
// earlier connect notice that a stop or a newer start has happened since.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorv::proxyguard {

struct ProxyGuard {
  std::string mode;  // "off", "proxy" or "tun"
  bool ok = false;
  bool checked = false;
  std::string detail;
  uint32_t repairs = 0;
  std::string last_error;
};
// One compact object, members in declared order.
OJson to_json(const ProxyGuard& g);

// The guard's state for one engine: the generation and the last error.
class Guard {
 public:
  // Advanced by every start (after the listen port is chosen) and every stop.
  std::atomic<uint64_t>& generation() { return generation_; }
  uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }

  // Keeps the first 200 characters (not bytes) of `text` as the last error.
  void record_error(std::string_view text);
  void clear_error();
  std::string last_error() const;

  ProxyGuard state(bool connected, bool tun) const;

 private:
  std::atomic<uint64_t> generation_{0};
  mutable std::mutex error_mu_;
  std::string error_text_;
};

// One check 30 s after a start: if no stop or start came in between, it looks
// whether the core still runs. `is_running` is asked at that moment only. The
// guard thread shares `guard`, so it may outlive the engine that started it.
void spawn_guard(std::shared_ptr<Guard> guard, uint16_t listen_port, std::function<bool()> is_running);

}  // namespace zorv::proxyguard
