// Plain HTTP proxying (absolute-form requests) with keep-alive on both sides: each
// request is routed on its own, and an upstream connection is reused while requests
// keep going to the same host.
#pragma once
#include "box.hpp"
#include "http_parse.hpp"

namespace zc {

// Carries the first request and every later one on the client connection.
awaitable<void> serve_http_forward(TcpStream& client, Box& box, Metadata md, ForwardRequest first, std::string rest,
                                   const std::string& prefix);

}  // namespace zc
