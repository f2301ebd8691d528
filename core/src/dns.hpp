// Answers DNS queries that a client sent through the proxy (the hijack-dns action) with
// the system resolver, the "local" DNS server of the configuration.
#pragma once
#include "net.hpp"

namespace zc {

// DNS over TCP: two-byte length, then the message; `initial` holds bytes already read.
awaitable<void> serve_dns_tcp(Stream& client, std::string initial);

// Builds the answer to one query message (exposed for tests).
awaitable<std::string> answer_dns_query(const std::string& query);

}  // namespace zc
