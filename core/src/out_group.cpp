#include "group.hpp"
#include "log.hpp"

namespace zc {

ProbeObserver Group::observer_;

void Group::set_observer(ProbeObserver obs) { observer_ = std::move(obs); }

void Group::parse_members(const json& o) {
  member_tags_ = string_list(o, "outbounds");
  if (member_tags_.empty()) throw ConfigError("missing member outbounds");
  default_tag_ = get_string(o, "default", type());
}

void Group::link(OutboundSet& set) {
  // Members set aside leave the list: the group shows, tests and selects only what it can
  // carry. The loader has set aside a group with no member left.
  std::vector<std::string> live;
  bool default_aside = false;
  for (auto& t : member_tags_) {
    Outbound* m = set.find(t);
    if (!m) throw ConfigError(cat("outbound not found: ", quote(t)));
    if (m == this) throw ConfigError("a group cannot hold itself");
    if (m->aside()) {
      default_aside = default_aside || t == default_tag_;
      continue;
    }
    members_.push_back(m);
    live.push_back(t);
  }
  if (!default_tag_.empty() && !default_aside &&
      std::find(member_tags_.begin(), member_tags_.end(), default_tag_) == member_tags_.end())
    throw ConfigError(cat("default outbound not found: ", quote(default_tag_)));
  member_tags_ = std::move(live);
  if (members_.empty()) throw ConfigError("every member is set aside");
  Outbound* first = members_.front();
  if (!default_tag_.empty() && !default_aside) {
    auto it = std::find(member_tags_.begin(), member_tags_.end(), default_tag_);
    first = members_[it - member_tags_.begin()];
  }
  selected_ = first;
}

Outbound* Group::current() const {
  Outbound* s = selected_.load(std::memory_order_acquire);
  if (!s) throw ProxyError(cat("group ", tag(), " has no member"));
  return s;
}

awaitable<std::map<std::string, int>> Group::test_members(std::string url, std::chrono::milliseconds timeout) {
  auto results = std::make_shared<std::map<std::string, int>>();
  std::vector<std::function<awaitable<void>()>> tasks;
  bool observe = !selectable() && observer_;
  for (auto* m : members_) {
    tasks.push_back([m, url, timeout, results, observe]() -> awaitable<void> {
      ProbeResult r = co_await url_test(*m, url, timeout);
      m->record_delay(r.kind == ProbeResult::success ? r.delay_ms : 0);
      if (r.kind == ProbeResult::success) (*results)[m->tag()] = r.delay_ms;
      else log_debug("outbound/", m->type(), "[", m->tag(), "]: url test failed: ", r.error);
      if (observe) observer_(m->tag(), url, r);
    });
  }
  co_await run_all(std::move(tasks));
  co_return *results;
}

namespace {

class Selector : public Group {
 public:
  Selector(const json& o, const std::string& tag) : Group("selector", tag) { parse_members(o); }
  std::string clash_type() const override { return "Selector"; }
  bool selectable() const override { return true; }
  bool select(const std::string& t) override {
    for (auto* m : members_)
      if (m->tag() == t) {
        selected_.store(m, std::memory_order_release);
        log_info("outbound/selector[", tag(), "]: selected ", t);
        return true;
      }
    return false;
  }
};

class UrlTest : public Group {
 public:
  UrlTest(const json& o, const std::string& tag) : Group("urltest", tag) {
    parse_members(o);
    url_ = get_string(o, "url", "urltest", false, kDefaultTestUrl);
    interval_ = parse_duration(o.value("interval", json()), std::chrono::minutes(3));
    if (interval_.count() < 1000) interval_ = std::chrono::milliseconds(1000);
    if (o.contains("tolerance") && o["tolerance"].is_number_integer()) tolerance_ = o["tolerance"].get<int>();
  }
  std::string clash_type() const override { return "URLTest"; }

  awaitable<std::map<std::string, int>> test_members(std::string url, std::chrono::milliseconds timeout) override {
    auto r = co_await Group::test_members(std::move(url), timeout);
    pick(r);
    co_return r;
  }

  awaitable<void> run() override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      co_await test_members(url_, std::chrono::milliseconds(5000));
      timer.expires_after(interval_);
      co_await timer.async_wait(use_aw);
    }
  }

 private:
  void pick(const std::map<std::string, int>& r) {
    Outbound* best = nullptr;
    int best_d = 0;
    for (auto* m : members_) {
      auto it = r.find(m->tag());
      if (it != r.end() && (!best || it->second < best_d)) best = m, best_d = it->second;
    }
    if (!best) return;
    Outbound* cur = selected_.load();
    if (cur && cur != best) {
      auto it = r.find(cur->tag());
      if (it != r.end() && it->second <= best_d + tolerance_) return;  // not worth a switch
    }
    if (cur != best) log_info("outbound/urltest[", tag(), "]: switched to ", best->tag(), " (", best_d, " ms)");
    selected_.store(best);
  }

  std::string url_;
  std::chrono::milliseconds interval_{180000};
  int tolerance_ = 50;
};

}  // namespace

OutboundPtr make_selector(const json& o, const std::string& tag) { return std::make_unique<Selector>(o, tag); }
OutboundPtr make_urltest(const json& o, const std::string& tag) { return std::make_unique<UrlTest>(o, tag); }

}  // namespace zc
