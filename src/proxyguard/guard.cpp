#include "proxyguard/guard.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace zorv::proxyguard {

namespace {
constexpr const char* kTarget = "zorvvpn_lib::proxyguard";
constexpr size_t kMaxErrorChars = 200;
constexpr auto kGuardDelay = std::chrono::seconds(30);

// Byte length of the first `chars` UTF-8 characters of `s`. Continuation bytes
// (10xxxxxx) never start a character, so counting the others counts characters.
size_t prefix_bytes(std::string_view s, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return s.size();
}
}  // namespace

OJson to_json(const ProxyGuard& g) {
  OJson j = OJson::object();
  j["mode"] = g.mode;
  j["ok"] = g.ok;
  j["checked"] = g.checked;
  j["detail"] = g.detail;
  j["repairs"] = g.repairs;
  j["last_error"] = g.last_error;
  return j;
}

void Guard::record_error(std::string_view text) {
  std::string cut(text.substr(0, prefix_bytes(text, kMaxErrorChars)));
  std::lock_guard lk(error_mu_);
  error_text_ = std::move(cut);
}

void Guard::clear_error() {
  std::lock_guard lk(error_mu_);
  error_text_.clear();
}

std::string Guard::last_error() const {
  std::lock_guard lk(error_mu_);
  return error_text_;
}

ProxyGuard Guard::state(bool connected, bool tun) const {
  ProxyGuard g;
  g.last_error = last_error();
  if (!connected) {
    g.mode = "off";
    g.ok = false;
    g.checked = true;
    g.detail = "未连接";
  } else if (tun) {
    g.mode = "tun";
    g.ok = true;
    g.checked = true;
    g.detail = "增强模式接管全部流量";
  } else {
    g.mode = "proxy";
    g.ok = true;
    g.checked = false;
    g.detail = "系统代理模式";
  }
  return g;
}

void spawn_guard(std::shared_ptr<Guard> guard, uint16_t listen_port, std::function<bool()> is_running) {
  const uint64_t kept = guard->generation().load();
  // A sleeping thread rather than a runtime timer: the guard only waits and
  // looks once, and a thread keeps it independent of the runtime's workers.
  std::thread([guard = std::move(guard), kept, listen_port, is_running = std::move(is_running)] {
    pthread_setname_np(pthread_self(), "zorv-guard");
    auto deadline = std::chrono::steady_clock::now() + kGuardDelay;
    // Wake early when the generation moves, so a stop ends the guard at once.
    while (std::chrono::steady_clock::now() < deadline) {
      if (guard->generation().load() != kept) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (guard->generation().load() != kept) return;
    bool alive = is_running();
    ZLOG_DEBUG(kTarget, "guard check for port {}: core {}", listen_port, alive ? "running" : "gone");
  }).detach();
}

}  // namespace zorv::proxyguard
