// Guesses the protocol (and the host name) from the first bytes a client sends.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc {

struct Sniffed {
  std::string protocol;  // "tls", "http", "dns"
  std::string domain;    // empty when the protocol carries none
};

// `allowed` empty means every sniffer.
std::optional<Sniffed> sniff(std::string_view data, const std::vector<std::string>& allowed);

}  // namespace zc
