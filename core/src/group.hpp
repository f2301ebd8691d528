// Groups: selector (a choice made through the controller) and urltest (the fastest
// live member, measured periodically).
#pragma once
#include <atomic>
#include <functional>

#include "probe.hpp"

namespace zc {

// Told about every member test of a urltest group (the N3 observation windows).
using ProbeObserver = std::function<void(const std::string& tag, const std::string& url, const ProbeResult&)>;

class Group : public Outbound {
 public:
  using Outbound::Outbound;
  bool is_group() const override { return true; }
  std::vector<std::string> members() const override { return member_tags_; }
  std::string now() const override {
    auto* s = selected_.load();
    return s ? s->tag() : std::string();
  }
  awaitable<StreamPtr> dial(const Target& t) override { co_return co_await current()->dial(t); }
  Outbound* leaf() override { return current()->leaf(); }
  void link(OutboundSet& set) override;

  virtual bool selectable() const { return false; }
  virtual bool select(const std::string&) { return false; }
  // Tests every member once; returns member tag -> delay for those that answered.
  virtual awaitable<std::map<std::string, int>> test_members(std::string url, std::chrono::milliseconds timeout);
  // Background work of the group (periodic tests); runs on the controller's executor.
  virtual awaitable<void> run() { co_return; }
  static void set_observer(ProbeObserver obs);

 protected:
  Outbound* current() const;
  void parse_members(const json& o);
  std::vector<std::string> member_tags_;
  std::vector<Outbound*> members_;
  std::atomic<Outbound*> selected_{nullptr};
  std::string default_tag_;
  static ProbeObserver observer_;
};

}  // namespace zc
