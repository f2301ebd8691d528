#pragma once
// Does traffic sent into a local proxy come out on the internet? Plain GETs
// for a few probe URLs through that proxy, 5 s each, at most three.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorv::api {

struct EgressResult {
  uint16_t status = 0;                // 0 without an HTTP answer
  uint64_t latency_ms = 0;            // from the start of the test
  std::optional<std::string> reason;  // none whenever an HTTP answer came
};

class ClientConfig;

std::vector<std::string> egress_probe_urls(const ClientConfig& config);
EgressResult test_proxy(const ClientConfig& config, const std::string& proxy_url);

}  // namespace zorv::api
