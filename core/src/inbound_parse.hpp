// The mixed inbound's request heads (SOCKS5, SOCKS4/4a, HTTP) parsed from bytes already
// received. No I/O here: the caller reads in whatever pieces the socket gives, these say
// whether a whole message is there and how much of the input it took, so a handshake
// costs as few reads as the client's packets allow, and the parsing is testable alone.
#pragma once
#include "http_parse.hpp"

namespace zc {

struct HeadParse {
  enum Status { done, need_more, refused };
  Status status = need_more;
  size_t consumed = 0;  // bytes of the input the message took (when done)
  std::string reply;    // what to send the client now: the answer, or a refusal before closing
  std::string error;    // why the message was refused, for the log

  static HeadParse more() { return {}; }
  static HeadParse ok(size_t n, std::string reply = {}) { return {done, n, std::move(reply), {}}; }
  static HeadParse fail(std::string why, std::string reply = {}) {
    return {refused, 0, std::move(reply), std::move(why)};
  }
};

// Method selection: VER NMETHODS METHODS. Done when "no authentication" is offered
// (reply: the choice); refused otherwise (reply: no acceptable method).
HeadParse parse_socks5_greeting(std::string_view in);

// The request: VER CMD RSV ATYP ADDR PORT. Only CONNECT is served.
HeadParse parse_socks5_request(std::string_view in, Target& dest);

// SOCKS4 and 4a: VN CD PORT IP USERID NUL [HOST NUL]. Only CONNECT is served.
HeadParse parse_socks4_request(std::string_view in, Target& dest);

// An HTTP proxy request head, up to `limit` bytes: CONNECT host:port, or an absolute-form
// request to forward (`fwd` set).
struct HttpProxyRequest {
  Target dest;
  std::optional<ForwardRequest> fwd;
};
constexpr size_t kHttpHeadLimit = 65536;
HeadParse parse_http_proxy_request(std::string_view in, HttpProxyRequest& out, size_t limit = kHttpHeadLimit);

}  // namespace zc
