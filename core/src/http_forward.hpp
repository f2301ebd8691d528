// Plain HTTP proxying (absolute-form requests) with keep-alive on both sides: each
// request is routed on its own, and an upstream connection is reused while requests
// keep going to the same host.
#pragma once
#include "box.hpp"

namespace zc {

struct ForwardRequest {
  Target dest;
  std::string head;  // rewritten to origin form, our hop-by-hop headers removed
  std::string method;
  bool chunked = false;
  uint64_t length = 0;
  bool expect_continue = false;
  bool client_close = false;
  bool upgrade = false;
};

// Parses an absolute-form request head; nullopt when it is not one.
std::optional<ForwardRequest> parse_forward_request(const std::string& head);

// Carries the first request and every later one on the client connection.
awaitable<void> serve_http_forward(TcpStream& client, Box& box, Metadata md, ForwardRequest first, std::string rest,
                                   const std::string& prefix);

}  // namespace zc
