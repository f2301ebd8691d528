#pragma once
// Probes of the network path around the running core.
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/clock.h"
#include "base/error.h"

namespace zorv::singbox {

// Answers of the probe commands, written for the page.
struct ProbeResult {
  uint16_t code = 0;
  uint64_t latency_ms = 0;
  bool ok = false;
  std::optional<std::string> reason;
  bool singbox_alive = false;
};
std::string write(const ProbeResult& r);

struct SiteProbe {
  bool ok = false;
  uint16_t status = 0;
  uint64_t latency_ms = 0;
  std::optional<std::string> reason;
};
std::string write(const SiteProbe& r);

class Engine;

// "http://127.0.0.1:" and the engine's listen port as it is now.
std::string local_proxy_url(Engine& engine);

// The egress test through the local proxy, repeated while the core runs.
ProbeResult test_proxy_command(Engine& engine);

// One GET through `proxy_url`; every failure is part of the answer.
// Time-out and latency are read on `clock`.
SiteProbe probe_site(const std::string& proxy_url, const std::string& url, const Clock& clock = real_clock());
// One GET without any proxy; the status, 0 for any failure or a non-https URL.
uint16_t probe_direct(const std::string& url);

// The "ip=" and "loc=" lines of a trace answer; none without a non-empty ip.
std::optional<std::pair<std::string, std::string>> parse_trace(const std::string& body);
std::optional<std::pair<std::string, std::string>> exit_ip(const std::string& proxy_url, const std::string& trace_url);

// Milliseconds of one TCP connect to host:port (resolution not counted).
Result<uint32_t> ping_node(const std::string& host, uint16_t port);

// True when the real user id of the process is 0 ("Uid:" of /proc/self/status).
bool is_elevated();
bool is_elevated_from_status(const char* status_text);

// PUT /proxies/select on the engine's controller, retried while it is not
// yet listening (at the port the engine holds at each try).
Status<> clash_select(Engine& engine, const std::string& tag);
// The same against the controller at `port()` asking `secret()` (both read
// at each try: a start may move the controller meanwhile), pausing on `clock`.
Status<> clash_select_at(const std::function<uint16_t()>& port, const std::function<std::string()>& secret,
                         const Clock& clock, const std::string& tag);

}  // namespace zorv::singbox
