#pragma once
// A scriptable control plane on loopback for tests and the demo: several
// listeners (HTTPS with the test PKI, plain HTTP, or a socket that never
// answers), per-listener rules (status, headers, body, delay, hang, a gate, a
// count of uses, or a handler), and a record of every request seen.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mockcp {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Recorded {
  std::string listener;
  std::string method;
  std::string path;                                          // without the query
  std::string query;                                         // raw, without "?"
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string peer;  // the client's address, which tells traffic through a line from direct traffic
  std::chrono::steady_clock::time_point at;
  std::optional<std::string> header(const std::string& lower_name) const;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type = "application/json";
  // The head goes out at once, the body only after this pause.
  int body_delay_ms = 0;
  // The head (announcing the whole length) and the first half of the body go
  // out, then the connection is dropped: an answer that breaks off mid-body.
  bool break_off = false;
  // After `body`, this many filler bytes ("a"), then `tail`, sent chunked: an
  // answer far larger than a test would hold in memory.
  size_t pad_bytes = 0;
  std::string tail = {};
  // Pause before each 16 KiB of filler: a body that trickles.
  int pad_interval_ms = 0;
};

// An answer held back until the test opens the gate: the test, not the
// machine's speed, decides when that answer leaves, so it can move its own
// clock in between.
class Gate {
 public:
  void open() { open_.store(true); }
  bool is_open() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

struct Rule {
  std::string method = "*";  // "*" for any; "GET" answers HEAD too
  std::string path;          // exact, or a prefix when it ends with "*"
  Reply reply;
  int delay_ms = 0;
  bool hang = false;  // never answers while the server runs
  int times = -1;     // uses left; -1 for unlimited
  // Computes the reply instead of `reply` (after the delay).
  std::function<Reply(const Recorded&)> handler;
  // When set, the answer waits (after the delay) until the gate is opened. Last,
  // so that rules written positionally keep their meaning.
  std::shared_ptr<Gate> gate;
};

class Server {
 public:
  // `pki_dir` holds server.pem/key, server2.pem/key, rogue.pem/key.
  explicit Server(std::string pki_dir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // `cert` is "server" (test CA), "server2" (second test CA) or "rogue" (untrusted).
  // `port` 0 picks a free one. Returns the port.
  int add_https(const std::string& name, const std::string& cert = "server", int port = 0);
  int add_http(const std::string& name, int port = 0);
  // Plain HTTP that records the request head byte for byte (headers with empty
  // values included, which the HTTP listeners drop) and answers 304.
  int add_raw_capture(const std::string& name);
  // Accepts TCP connections in the kernel but never reads or answers.
  int add_blackhole(const std::string& name, int port = 0);

  void on(const std::string& listener, Rule rule);
  void clear_rules(const std::string& listener);

  std::string base(const std::string& name) const;  // "https://127.0.0.1:PORT" (http:// for plain ones)
  int port(const std::string& name) const;
  std::vector<Recorded> requests(const std::string& listener = "") const;
  void clear_requests();
  // How many answers of that listener have been written out whole: a test that must
  // know an answer has reached the client's socket (not only that its request came).
  size_t answered(const std::string& listener) const;
  // Called for every request after it was recorded.
  void set_observer(std::function<void(const Recorded&)> fn);
  // Where `Recorded::at` is read from (the machine's steady clock unless set):
  // a test on its own clock sees arrivals on that clock.
  void set_clock(std::function<std::chrono::steady_clock::time_point()> now);
  // Connections to the HTTP(S) listeners whose request is not recorded yet
  // (waiting to be accepted, or accepted and still being read): 0 once every
  // request a client has sent so far is in the record.
  size_t in_flight() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port that nothing listens on, from the tests' own blocks (tests/support/ports.h):
// no other test is handed it, so it stays free for a server the test starts there.
int closed_port();
// Whether something on 127.0.0.1 accepts a connection at `port`: for waiting
// until a spawned server is up.
bool port_open(int port);

}  // namespace mockcp
