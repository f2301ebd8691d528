#pragma once
// Probes of the network path around the running core.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/records.h"
#include "base/error.h"

namespace zorv::singbox {

// "http://127.0.0.1:" and the listen port as it is now.
std::string local_proxy_url();

// The egress test through the local proxy, repeated while the core runs.
app::ProbeResult test_proxy_command();

// One GET through `proxy_url`; every failure is part of the answer.
app::SiteProbe probe_site(const std::string& proxy_url, const std::string& url);
// One GET without any proxy; the status, 0 for any failure or a non-https URL.
uint16_t probe_direct(const std::string& url);

// The "ip=" and "loc=" lines of a trace answer; none without a non-empty ip.
std::optional<std::pair<std::string, std::string>> parse_trace(const std::string& body);
std::optional<std::pair<std::string, std::string>> exit_ip(const std::string& proxy_url, const std::string& trace_url);

// Milliseconds of one TCP connect to host:port (resolution not counted).
Result<uint32_t> ping_node(const std::string& host, uint16_t port);

// PUT /proxies/select on the controller, retried while it is not yet listening.
Status<> clash_select(const std::string& tag);

}  // namespace zorv::singbox
