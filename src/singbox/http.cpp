#include "singbox/http.h"

#include <chrono>
#include <vector>

#include "net/http.h"

namespace zorv::singbox::http {

Outcome perform(const Request& req, const Clock& clock) {
  net::http::ClientSettings client;
  // No proxy unless one is named: the environment's settings never apply.
  client.proxy = req.proxy.value_or("");
  client.total_timeout_ms = req.timeout_ms;
  client.follow_redirects = true;
  client.decode_content = false;
  // A refused or unresolved connection is the one failure the engine retries
  // (its controller may still be binding); everything else is reported.
  client.connect_rule = net::http::ConnectRule::Socket;

  net::http::Request r;
  r.method = req.method;
  r.url = req.url;
  r.json_body = req.json_body;
  r.bearer = req.bearer;
  r.head_only = !req.read_body;

  // The head's deadline is the clock's; libcurl's own total time-out stays as
  // the bound of a body read.
  net::http::Multi multi(clock);
  multi.start(client, r, clock.now() + std::chrono::milliseconds(req.timeout_ms));
  std::vector<net::http::Multi::Finished> done;
  while (done.empty()) done = multi.wait(clock.now() + std::chrono::hours(1));
  auto got = std::move(done.front().outcome);
  Outcome out;
  if (got.ok()) {
    out.answered = true;
    out.status = got.response->status;
    if (req.read_body) out.body = std::move(got.response->body);
    return out;
  }
  out.timeout = got.error.timeout;
  out.connect = got.error.connect;
  out.error = std::move(got.error.text);
  return out;
}

}  // namespace zorv::singbox::http
