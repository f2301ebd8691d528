// Outbounds: where the router sends a connection. Every protocol lives in its own
// out_*.cpp file and registers a factory here.
#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "net.hpp"

namespace zc {

class OutboundSet;

struct DelayRecord {
  int64_t unix_ms = 0;
  int delay = 0;  // milliseconds; 0 = the last test failed
};

class Outbound {
 public:
  Outbound(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
  virtual ~Outbound() = default;

  virtual awaitable<StreamPtr> dial(const Target& t) = 0;
  // Second pass once every outbound exists: groups and detours find their members.
  virtual void link(OutboundSet&) {}

  const std::string& type() const { return type_; }
  const std::string& tag() const { return tag_; }
  virtual std::string clash_type() const = 0;
  virtual bool is_group() const { return false; }
  virtual std::vector<std::string> members() const { return {}; }
  virtual std::string now() const { return {}; }
  // The outbound that a connection through this one finally leaves by.
  virtual Outbound* leaf() { return this; }
  // Why the core cannot carry this line (empty when it can): a line set aside at load
  // stays nameable, so that a rule, a selection or a delay test naming it answers why.
  virtual const std::string& aside_reason() const;
  bool aside() const { return !aside_reason().empty(); }

  void record_delay(int delay);
  std::optional<DelayRecord> last_delay() const;

 private:
  std::string type_, tag_;
  mutable std::mutex hist_mu_;
  std::optional<DelayRecord> last_;
};

using OutboundPtr = std::unique_ptr<Outbound>;

class OutboundSet {
 public:
  void add(OutboundPtr o);
  // Puts a placeholder that refuses every dial with `reason` in the place of `tag`.
  void set_aside(const std::string& tag, const std::string& reason);
  Outbound* find(const std::string& tag) const;
  const std::vector<Outbound*>& ordered() const { return order_; }

 private:
  std::map<std::string, OutboundPtr> by_tag_;
  std::vector<Outbound*> order_;
};

// How a proxy reaches its server: address, time-out and an optional detour outbound.
struct ServerDialer {
  Target server;
  std::chrono::milliseconds connect_timeout{10000};
  std::string detour_tag;
  Outbound* detour = nullptr;

  void parse(const json& o, const std::string& where, bool need_server = true);
  void link(OutboundSet& set, const std::string& where);
  awaitable<StreamPtr> dial() const;
};

// A line the core cannot carry (an unknown type, an option or value it does not
// implement, an invalid field). what() is the whole message; the loader sets the line
// aside with `reason` instead of failing the configuration.
struct OutboundFault : ConfigError {
  OutboundFault(const std::string& what, std::string tag, std::string type, std::string reason)
      : ConfigError(what), tag(std::move(tag)), type(std::move(type)), reason(std::move(reason)) {}
  std::string tag, type, reason;
};

// Throws OutboundFault for a line it cannot build, ConfigError for a non-object entry.
OutboundPtr make_outbound(const json& o, size_t index);
// The placeholder of a line set aside: every dial fails with its reason.
OutboundPtr make_aside(const std::string& type, const std::string& tag, const std::string& reason);

// Factories, one per protocol file.
OutboundPtr make_direct(const json& o, const std::string& tag);
OutboundPtr make_block(const json& o, const std::string& tag);
OutboundPtr make_dns_out(const json& o, const std::string& tag);
OutboundPtr make_socks(const json& o, const std::string& tag);
OutboundPtr make_http(const json& o, const std::string& tag);
OutboundPtr make_shadowsocks(const json& o, const std::string& tag);
OutboundPtr make_trojan(const json& o, const std::string& tag);
OutboundPtr make_vless(const json& o, const std::string& tag);
OutboundPtr make_vmess(const json& o, const std::string& tag);
OutboundPtr make_hysteria2(const json& o, const std::string& tag);
OutboundPtr make_selector(const json& o, const std::string& tag);
OutboundPtr make_urltest(const json& o, const std::string& tag);
OutboundPtr make_anytls(const json& o, const std::string& tag);

// Thrown by the block outbound; the inbound answers "not allowed".
struct BlockedError : ProxyError {
  BlockedError() : ProxyError("blocked") {}
};

}  // namespace zc
