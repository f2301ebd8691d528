#pragma once
// One plain HTTP request for the engine's probes and its controller calls, on
// the application's one transport (net/http.h) with the engine's settings: an explicit proxy (or none at all: the
// environment's proxy settings are never used), one total time-out, redirects followed, HTTP and HTTPS only. Without
// `read_body` the request ends with the final answer's head: the time-out covers the wait for the head, never a slow
// body. The wait for the head is timed on `clock`.
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace zorv::singbox::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> proxy;  // none: no proxy, whatever the environment says
  long timeout_ms = 5000;
  bool read_body = false;
  std::optional<std::string> json_body;
  std::optional<std::string> bearer;  // "Authorization: Bearer <bearer>"
};

struct Outcome {
  bool answered = false;  // an HTTP answer arrived
  uint16_t status = 0;
  std::string body;
  bool timeout = false;
  bool connect = false;  // the connection (to the proxy or the server) failed
  std::string error;     // the client's text when nothing usable arrived
};

Outcome perform(const Request& req, const Clock& clock = real_clock());

}  // namespace zorv::singbox::http
