#pragma once
// Fakes of the three flow interfaces. The core records every call so tests
// can assert the exact sequence the flow makes.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lkgc/flow.h"

namespace lkgc::test {

class FakeControlPlane : public ControlPlane {
 public:
  Result<Fetched, FetchError> answer = Err<FetchError>{FetchUnreachable{1, FailureClass::Other}};
  std::vector<std::chrono::milliseconds> calls;

  Result<Fetched, FetchError> fetch_config(std::chrono::milliseconds timeout) override {
    calls.push_back(timeout);
    return answer;
  }
  void serve(std::string config, std::optional<std::string> notice = std::nullopt, std::uint32_t attempts = 2,
             EndpointKind kind = EndpointKind::SeedDomain, std::optional<std::int64_t> expire = 1900000000) {
    answer = Fetched{expire, std::move(config), std::move(notice), attempts, kind};
  }
  void unreachable(std::uint32_t attempts, FailureClass cls) {
    answer = Err<FetchError>{FetchUnreachable{attempts, cls}};
  }
  void reject(std::uint16_t status, std::string message) {
    answer = Err<FetchError>{FetchRejected{status, std::move(message)}};
  }
};

class FakeCore : public Core {
 public:
  // Calls as "start:<label>", "select:<tag>", "egress:<tag>", "stop".
  std::vector<std::string> calls;
  // Labels for configuration texts in the call log; unknown texts show as "?".
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> start_errors;  // by label
  std::set<std::string> select_fails;
  // A tag passes on this attempt number (1-based) after being selected.
  std::map<std::string, int> passes_on;
  // Any tag passes, but only in the configuration with this label.
  std::map<std::string, std::set<std::string>> passing_by_config;

  Result<void, std::string> start(std::string_view config) override {
    auto it = labels.find(std::string(config));
    running_ = it == labels.end() ? "?" : it->second;
    calls.push_back("start:" + running_);
    if (auto e = start_errors.find(running_); e != start_errors.end()) return err(e->second);
    return {};
  }
  Result<void, std::string> select(std::string_view tag) override {
    calls.push_back("select:" + std::string(tag));
    if (select_fails.count(std::string(tag))) return err(std::string("clash-api select: HTTP 404"));
    selected_ = tag;
    attempt_ = 0;
    return {};
  }
  bool egress_ok() override {
    calls.push_back("egress:" + selected_);
    ++attempt_;
    if (auto p = passing_by_config.find(running_); p != passing_by_config.end() && p->second.count(selected_)) {
      return true;
    }
    auto it = passes_on.find(selected_);
    return it != passes_on.end() && attempt_ >= it->second;
  }
  void stop() override { calls.push_back("stop"); }

  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::string running_;
  std::string selected_;
  int attempt_ = 0;
};

class FakeClock : public Clock {
 public:
  std::int64_t next = 5000;
  std::int64_t step = 10;
  int reads = 0;
  std::function<void()> on_read;

  std::int64_t now() override {
    ++reads;
    if (on_read) on_read();
    std::int64_t t = next;
    next += step;
    return t;
  }
};

}  // namespace lkgc::test
