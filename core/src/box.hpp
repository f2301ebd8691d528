// One running configuration: its outbounds, router, inbounds, controller and N3 book.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>

#include "rules.hpp"

namespace zc {

class N3Book;

struct InboundConfig {
  std::string type, tag;
  std::string log_prefix;  // "inbound/type[tag]: ", made once rather than for every connection
  Target listen;
  bool sniff = false;  // older configurations ask for sniffing on the inbound itself
  bool sniff_override = false;
};

struct ControllerConfig {
  bool enabled = false;
  Target listen;
  std::vector<std::string> allow_origins;  // exact origins that get CORS answers, never empty
  std::string secret;                      // required on every request when not empty
};

struct Stats {
  std::atomic<uint64_t> up{0}, down{0};
  std::atomic<int64_t> open{0};
};

class Box {
 public:
  // Builds everything that can be checked without opening a socket; throws ConfigError.
  // A check touches no files: no log output, no N3 state.
  Box(const json& config, const std::string& config_path, bool check_only = false);
  ~Box();

  // Listens and serves until stop() or a termination signal. Returns the exit code;
  // a listener that cannot be opened is reported with a fatal line first.
  int run();
  void stop();

  OutboundSet& outbounds() { return outs_; }
  Router& router() { return *router_; }
  Stats& stats() { return stats_; }
  N3Book* n3() { return n3_.get(); }
  const ControllerConfig& controller() const { return ctl_; }
  const std::vector<InboundConfig>& inbounds() const { return inbounds_; }

  std::string mode() const;        // as the controller shows it ("Rule")
  std::string mode_lower() const;  // for rule matching
  bool set_mode(const std::string& m);

 private:
  void load_outbounds(const json& outbounds);
  void check_cycles(const json& outbounds);
  OutboundSet outs_;
  std::unique_ptr<Router> router_;
  std::vector<InboundConfig> inbounds_;
  ControllerConfig ctl_;
  Stats stats_;
  std::unique_ptr<N3Book> n3_;
  mutable std::mutex mode_mu_;
  std::string mode_ = "Rule";
  std::vector<std::unique_ptr<asio::io_context>> ctxs_;
};

struct Decision {
  Action action;
  bool override_dest = false;
};

// Walks the route rules for one connection; `sniff_fn` runs for sniff actions.
awaitable<Decision> decide(Box& box, Metadata& md, const std::function<awaitable<void>(const Action&)>& sniff_fn);

// Serves one accepted connection of a mixed (SOCKS4/5 + HTTP) inbound on the socket's
// executor; `peer` is the address accept() reported (asked of the socket when left empty).
void spawn_mixed(tcp::socket s, Box& box, const InboundConfig& in, tcp::endpoint peer = {});

// Serves the controller on an open acceptor.
awaitable<void> serve_controller(tcp::acceptor acc, Box& box);

// Copies both ways until each side has finished; counts bytes into the stats.
awaitable<void> relay(Stream& client, Stream& remote, Stats& st);

}  // namespace zc
