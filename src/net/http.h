#pragma once
// The one HTTP/1.1 client of the application, over libcurl: per-client default
// headers, time-outs, proxy choice and extra trusted roots on top of the
// system's authorities, and a driver that runs several transfers at once so
// that callers can race them and cancel the losers. The control plane, the
// engine's probes and controller calls and the updater all go through it; what
// differs between them (redirects, which failures count as "could not
// connect") is a setting of the client, not a second wrapper.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace zorv::net::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A header value may not hold control bytes other than TAB, nor DEL.
bool valid_header_value(std::string_view v);
// Every byte printable ASCII (0x20..0x7E) or TAB.
bool visible_ascii(std::string_view v);

// Which failures set TransportError::connect.
enum class ConnectRule {
  // Anything before the request went out: resolving, TCP, the proxy, the TLS
  // handshake, and a time-out that struck before the connection stood. The
  // control plane falls back to another base on these.
  Handshake,
  // Only a refused connection or a name that did not resolve (host or proxy):
  // the engine retries its controller while the core is still binding, and a
  // TLS or proxy failure is an answer worth reporting as it is.
  Socket,
};

struct ClientSettings {
  Headers default_headers;
  long total_timeout_ms = 0;    // 0: none
  long connect_timeout_ms = 0;  // 0: libcurl's default
  // A transfer slower than `low_speed_bytes_per_s` for `low_speed_time_s`
  // seconds in a row ends as timed out (libcurl's low-speed abort): for long
  // transfers that a total time-out alone would either cut short on a slow line
  // or let hang for a long time on a dead one. 0: no such check.
  long low_speed_bytes_per_s = 0;
  long low_speed_time_s = 0;
  // Extra trusted roots (PEM texts), added to the system's store.
  std::vector<std::string> extra_roots;
  // none: take proxies from the environment; "" : no proxy at all; else the one proxy URL.
  std::optional<std::string> proxy;
  // Follow up to 10 redirects (http and https only); off: a 3xx is the answer.
  bool follow_redirects = false;
  // Offer every content coding libcurl can decode (Accept-Encoding) and decode
  // the body; off: no Accept-Encoding header, the body as sent.
  bool decode_content = true;
  ConnectRule connect_rule = ConnectRule::Handshake;
  // The most bytes of (decoded) body read; a longer answer stops there and
  // ends as a body that broke off. 0: no bound.
  size_t max_body_bytes = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // replace default headers of the same name
  std::optional<std::string> bearer;
  std::optional<std::string> json_body;
  // Stop as soon as the answer head is in; the body is never read.
  bool head_only = false;
  // In place of the client's bound, for an answer that may be larger.
  std::optional<size_t> max_body_bytes;
};

struct Response {
  uint16_t status = 0;
  Headers headers;  // names lower-cased, in arrival order
  std::string body;
  // Set when the body broke off after the head had arrived (libcurl's text);
  // `body` then holds only what came.
  std::optional<std::string> body_error;
  // First header of that name (case-insensitive); nullopt when missing.
  std::optional<std::string> header(std::string_view name) const;
};

// The TLS set-up failures (handshake, certificate, cipher) among libcurl's codes.
bool is_tls_setup_error(int curl_code);

// What a transport error code says about the failure, for callers that explain
// it: any TLS failure (set-up, engine, revocation list, shutdown), a name that
// did not resolve, a refused connection, or something else.
enum class ErrorKind { Tls, Dns, Refused, Other };
ErrorKind error_kind(int curl_code);

// A failed transfer as libcurl reported it.
struct TransportError {
  int code = 0;  // CURLcode
  std::string text;
  bool timeout = false;  // libcurl's own time-out, or the caller's attempt deadline
  bool connect = false;  // arose while connecting, as the client's ConnectRule counts it
};

struct Outcome {
  std::optional<Response> response;
  TransportError error;
  // A failure after the answer's head was in: its status and headers, the body
  // as far as it came and `body_error`. The request reached the server.
  std::optional<Response> head;
  bool ok() const { return response.has_value(); }
};

// One blocking request.
Outcome perform(const ClientSettings& client, const Request& req);

// Checks that a PEM text holds a certificate libcurl can trust.
bool pem_usable(std::string_view pem);

// Runs transfers concurrently on one thread; `wait` returns the ones that
// finished. Dropping the driver cancels whatever is still running. Deadlines
// are read on `clock`, which must outlive the driver.
class Multi {
 public:
  using Clock = ::zorv::Clock;
  explicit Multi(const Clock& clock = real_clock());
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Starts a transfer; `head_deadline` fails it with a time-out when the
  // answer head has not arrived by then. Returns its id.
  int start(const ClientSettings& client, const Request& req, Clock::time_point head_deadline);
  // Registers an attempt that failed before it could be sent.
  int start_failed(TransportError err);

  struct Finished {
    int id;
    Outcome outcome;
  };
  // Waits until at least one transfer finished or `until` passed.
  std::vector<Finished> wait(Clock::time_point until);
  void cancel_all();
  // Cancels every transfer but `keep`.
  void cancel_all_but(int keep);
  size_t in_flight() const;

  // With head reports on, `wait` also returns as soon as an answer head is
  // in, so a caller can judge an answer before its body has arrived.
  void report_heads(bool on);
  // Ids whose head came in since the last call, in arrival order (each once;
  // a transfer that finished within the same pass is only in `wait`'s list).
  std::vector<int> take_heads();
  // Status and headers of a running transfer whose head is in; null otherwise.
  const Response* head_of(int id) const;
  // Transfers still waiting for their head (a running body read not counted).
  size_t awaiting_head() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::net::http
