#include "api/engine.h"

#include <map>
#include <thread>

#include "api/client.h"
#include "base/text.h"

namespace zorv::api {

using namespace std::chrono_literals;

AttemptSettings settings_for(std::string_view method) {
  if (method == "GET") return {6000ms, 6000ms, 2000ms, 20000ms, 3, true};
  return {6000ms, 8000ms, 0ms, 60000ms, 1, false};
}

namespace {

http::TransportError refused_no_core();

}  // namespace

// The client and request of one attempt; nullopt when the base needs the
// local proxy and the core does not offer one.
std::optional<std::pair<http::ClientSettings, http::Request>> Client::prepare(const std::string& base,
                                                                              const RequestPlan& plan) {
  std::string_view url_base = base;
  http::ClientSettings client;
  if (url_base.substr(0, kTunnelPrefix.size()) == kTunnelPrefix) {
    url_base.remove_prefix(kTunnelPrefix.size());
    auto via = panel_client_via_local(core_, config_, install_id_.get());
    if (!via) return std::nullopt;
    client = std::move(*via);
  } else {
    client = panel_client_builder(config_, install_id_.get());
    client.proxy = "";
  }
  http::Request req;
  req.method = plan.method;
  req.url = std::string(url_base) + plan.path;
  req.headers = plan.headers;
  req.bearer = plan.bearer;
  req.json_body = plan.body;
  req.head_only = plan.head_only;
  req.max_body_bytes = plan.max_body_bytes;
  return std::make_pair(std::move(client), std::move(req));
}

namespace {

http::TransportError refused_no_core() {
  http::TransportError e;
  e.text = "no local proxy: the core is not connected";
  e.connect = true;
  return e;
}

std::chrono::milliseconds timeout_at(size_t i, size_t n, const AttemptSettings& s) {
  return i + 1 == n ? s.last_attempt_timeout : s.attempt_timeout;
}

bool is_2xx(uint16_t s) { return s >= 200 && s <= 299; }

}  // namespace

// Starts the attempt at `base` in `multi`.
void Client::start_attempt(http::Multi& multi, const std::string& base, const RequestPlan& plan,
                           std::chrono::milliseconds timeout) {
  auto prepared = prepare(base, plan);
  if (!prepared) {
    multi.start_failed(refused_no_core());
    return;
  }
  multi.start(prepared->first, prepared->second, clock().now() + timeout);
}

// The race judges an answer by its head, as soon as status and headers are
// in: a base that answers quickly but sends its body slowly still wins, and
// the attempt time-out covers only the wait for the head. Bodies are read
// afterwards, bounded by the client's own total time-out.
SendResult Client::hedged_race(const std::vector<std::string>& list, const RequestPlan& plan,
                               const AttemptSettings& s) {
  const auto began = clock().now();
  FailureClass last_class = FailureClass::Timeout;
  size_t next = 0;
  uint32_t started = 0;
  std::optional<Clock::time_point> latest_start;
  std::map<int, std::string> base_of;  // attempt id -> base
  http::Multi multi(clock());
  multi.report_heads(true);
  const unsigned limit = std::max(1u, s.max_in_flight);

  // Soft answers are held as the fall-back; a later one replaces an earlier
  // one, by the order in which their heads arrived.
  struct Held {
    uint64_t seq;
    uint32_t attempts;
  };
  uint64_t seq = 0;
  std::map<int, Held> soft_reading;  // soft heads whose bodies are still arriving
  std::optional<Sent> fallback;
  uint64_t fallback_seq = 0;
  auto hold = [&](Sent sent, uint64_t at) {
    if (fallback && fallback_seq > at) return;
    fallback = std::move(sent);
    fallback_seq = at;
  };

  // Waits for the body of `id`, whose head is in, once every other attempt is gone.
  auto read_body = [&](int id) -> http::Outcome {
    multi.cancel_all_but(id);
    for (;;) {
      auto done = multi.wait(clock().now() + 1h);
      (void)multi.take_heads();
      for (auto& f : done)
        if (f.id == id) return std::move(f.outcome);
    }
  };

  auto finish = [&]() -> SendResult {
    // The latest soft answer may still be reading its body.
    std::optional<std::pair<int, Held>> latest;
    for (const auto& [id, h] : soft_reading)
      if (!latest || h.seq > latest->second.seq) latest = std::make_pair(id, h);
    if (latest && (!fallback || latest->second.seq > fallback_seq)) {
      auto out = read_body(latest->first);
      if (out.ok())
        hold(Sent{std::move(*out.response), base_of[latest->first], latest->second.attempts}, latest->second.seq);
    }
    multi.cancel_all();
    if (fallback) return *fallback;
    bases_.forget_base();
    return Unreachable{started, last_class};
  };

  // A final answer: every other attempt is cancelled and its body read.
  auto win = [&](int id, uint32_t attempts) -> SendResult {
    const std::string base = base_of[id];
    if (is_2xx(multi.head_of(id)->status)) bases_.remember_base(base);
    auto out = read_body(id);
    multi.cancel_all();
    if (out.ok()) return Sent{std::move(*out.response), base, attempts};
    // The head was final but the body broke off: this answer is the one, and
    // its reader fails on the broken body; no other base is asked.
    if (out.head) return Sent{std::move(*out.head), base, attempts};
    return Unreachable{started, classify(out.error)};
  };

  for (;;) {
    auto now = clock().now();
    // Start step: at most one start per pass, starts at least one interval apart.
    if (next < list.size() && multi.awaiting_head() < limit &&
        (!latest_start || now - *latest_start >= s.hedge_interval)) {
      int id;
      {
        auto prepared = prepare(list[next], plan);
        if (!prepared) id = multi.start_failed(refused_no_core());
        else id = multi.start(prepared->first, prepared->second, now + timeout_at(next, list.size(), s));
      }
      base_of[id] = list[next];
      ++next;
      ++started;
      latest_start = now;
    }
    auto elapsed = now - began;
    if (elapsed >= s.budget) return finish();
    auto remaining = s.budget - elapsed;
    bool may_start = next < list.size() && multi.awaiting_head() < limit;
    auto to_hedge = latest_start ? s.hedge_interval - (now - *latest_start) : Clock::duration::zero();
    if (to_hedge < Clock::duration::zero()) to_hedge = Clock::duration::zero();

    Clock::duration timer = remaining;
    if (multi.awaiting_head() == 0) {
      if (next >= list.size()) return finish();
      timer = std::min<Clock::duration>(remaining, to_hedge);
    } else if (may_start) {
      timer = std::min<Clock::duration>(remaining, to_hedge);
    }
    // Soft answers still reading their bodies keep making progress here.
    auto done = multi.wait(now + timer);
    for (auto& f : done) {
      const std::string base = base_of[f.id];
      if (auto held = soft_reading.find(f.id); held != soft_reading.end()) {
        if (f.outcome.ok()) hold(Sent{std::move(*f.outcome.response), base, held->second.attempts}, held->second.seq);
        soft_reading.erase(held);
        continue;
      }
      if (!f.outcome.ok()) {
        // A final head whose body broke off within the same pass wins as in `win`.
        if (f.outcome.head && !soft_failure(plan.method, *f.outcome.head)) {
          multi.cancel_all();
          if (is_2xx(f.outcome.head->status)) bases_.remember_base(base);
          return Sent{std::move(*f.outcome.head), base, started};
        }
        last_class = classify(f.outcome.error);
        continue;
      }
      // Head and body arrived within one pass.
      http::Response& resp = *f.outcome.response;
      if (soft_failure(plan.method, resp)) {
        hold(Sent{std::move(resp), base, started}, ++seq);
        last_class = FailureClass::Other;
        continue;
      }
      multi.cancel_all();
      if (is_2xx(resp.status)) bases_.remember_base(base);
      return Sent{std::move(resp), base, started};
    }
    for (int id : multi.take_heads()) {
      const http::Response* head = multi.head_of(id);
      if (!head) continue;
      if (soft_failure(plan.method, *head)) {
        soft_reading[id] = Held{++seq, started};
        last_class = FailureClass::Other;
        continue;
      }
      return win(id, started);
    }
  }
}

SendResult Client::sequential_walk(const std::vector<std::string>& list, const RequestPlan& plan,
                                   const AttemptSettings& s) {
  const auto began = clock().now();
  FailureClass last_class = FailureClass::Timeout;
  for (size_t i = 0; i < list.size(); ++i) {
    auto r = one_attempt(list[i], plan, timeout_at(i, list.size(), s));
    if (auto* resp = std::get_if<http::Response>(&r)) {
      if (is_2xx(resp->status)) bases_.remember_base(list[i]);
      return Sent{std::move(*resp), list[i], static_cast<uint32_t>(i + 1)};
    }
    last_class = std::get<FailureClass>(r);
    if (clock().now() - began >= s.budget) break;
  }
  bases_.forget_base();
  return Unreachable{static_cast<uint32_t>(list.size()), last_class};
}

std::variant<http::Response, FailureClass> Client::one_attempt(const std::string& base, const RequestPlan& plan,
                                                               std::chrono::milliseconds timeout) {
  http::Multi multi(clock());
  start_attempt(multi, base, plan, timeout);
  for (;;) {
    auto done = multi.wait(clock().now() + 1h);
    if (done.empty()) continue;
    auto& out = done.front().outcome;
    if (out.ok()) return std::move(*out.response);
    // The head arrived: the server has the request. Sending it to the next
    // base could run it twice (a registration, a password change).
    if (out.head) return std::move(*out.head);
    return classify(out.error);
  }
}

bool soft_failure(std::string_view method, const http::Response& resp) {
  if (method != "GET") return false;
  if (resp.status == 429 || (resp.status >= 500 && resp.status <= 599)) return true;
  auto ct = resp.header("content-type");
  if (!ct || !http::visible_ascii(*ct)) return false;
  return text::to_lower_ascii(*ct).find("text/html") != std::string::npos;
}

SendResult Client::send_over_bases_h(const std::vector<std::string>& candidates, const RequestPlan& req,
                                     const AttemptSettings& settings) {
  if (candidates.empty()) return Unreachable{0, FailureClass::Other};
  return settings.hedged ? hedged_race(candidates, req, settings) : sequential_walk(candidates, req, settings);
}

SendResult Client::send_with_fallback_h(std::string_view api_base, const RequestPlan& req,
                                        const std::vector<std::string>& exclude) {
  const auto settings = settings_for(req.method);
  bases_.maybe_reprobe_primary(effective_primary(config_, api_base));
  auto build = [&] {
    auto list = bases_.candidate_bases(api_base);
    std::vector<std::string> kept;
    for (auto& c : list) {
      bool excluded = false;
      for (const auto& e : exclude)
        if (e == c) excluded = true;
      if (!excluded) kept.push_back(std::move(c));
    }
    return kept;
  };
  auto result = send_over_bases_h(build(), req, settings);
  if (req.method == "GET") {
    if (auto* sent = std::get_if<Sent>(&result)) {
      uint16_t st = sent->response.status;
      if (st == 429 || (st >= 500 && st <= 599)) {
        clock().sleep_for(kRepeatDelay);
        auto again = send_over_bases_h(build(), req, settings);
        if (std::holds_alternative<Sent>(again)) result = std::move(again);
      }
    }
  }
  return result;
}

ApiResult<http::Response> Client::send_with_fallback(std::string_view api_base, std::string_view method,
                                                     std::string_view path, const std::optional<std::string>& bearer,
                                                     const std::optional<std::string>& json_body) {
  RequestPlan req;
  req.method = std::string(method);
  req.path = std::string(path);
  req.bearer = bearer;
  req.body = json_body;
  auto r = send_with_fallback_h(api_base, req, {});
  if (auto* sent = std::get_if<Sent>(&r)) return std::move(sent->response);
  return ApiError(connect_message());
}

}  // namespace zorv::api
