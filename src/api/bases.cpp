#include "api/bases.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/data_dir.h"
#include "api/errors.h"
#include "base/deploy.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"

namespace zorv::api {

namespace {

// How long the background re-probe of the primary waits for its answer.
constexpr auto kReprobeTimeout = std::chrono::seconds(4);

std::string strip_slashes(std::string_view s) { return std::string(text::trim_trailing_slashes(s)); }

bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v)
    if (x == s) return true;
  return false;
}

}  // namespace

std::vector<std::string> sanitize_bases(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    auto s = text::trim_trailing_slashes(text::trim_ws(raw));
    if (s.size() > 8 && text::is_https(s) && !text::contains_ws(s)) out.emplace_back(s);
  }
  return out;
}

std::vector<std::string> seed_bases() { return deploy::get_strings("seed_bases"); }

std::vector<std::string> Bases::load_server_bases() {
  {
    std::lock_guard lk(server_mu_);
    if (server_bases_) return *server_bases_;
  }
  std::vector<std::string> loaded;
  if (auto dir = bootstrap_dir()) {
    if (auto text = fs::read_file(*dir / "bootstrap.json")) {
      if (auto doc = parse(*text); doc && doc->is_array()) {
        bool all_strings = true;
        std::vector<std::string> items;
        for (const auto& e : *doc) {
          if (!e.is_string()) {
            all_strings = false;
            break;
          }
          items.push_back(e.get<std::string>());
        }
        if (all_strings) loaded = sanitize_bases(items);
      }
    }
  }
  std::lock_guard lk(server_mu_);
  server_bases_ = loaded;
  return loaded;
}

void Bases::adopt_bootstrap_endpoints(const std::vector<std::string>& bases, const std::optional<std::string>& scope) {
  auto current = load_server_bases();
  auto incoming = sanitize_bases(bases);
  if (incoming.empty()) return;
  std::vector<std::string> result;
  if (scope && text::trim_ws(*scope) == "public") {
    result = sanitize_bases(current);
    for (const auto& b : incoming)
      if (!contains(result, b)) result.push_back(b);
  } else {
    result = incoming;
  }
  result = sanitize_bases(result);
  if (result.empty()) return;
  {
    std::lock_guard lk(server_mu_);
    server_bases_ = result;
  }
  (void)write_data_file("bootstrap.json", dump(Json(result)));
}

void Bases::persist_client_config_response(const Json& cfg) {
  if (cfg.is_object()) {
    if (auto it = cfg.find("bootstrap_endpoints"); it != cfg.end() && it->is_array()) {
      std::vector<std::string> list;
      for (const auto& e : *it)
        if (e.is_string()) list.push_back(e.get<std::string>());
      std::optional<std::string> scope;
      if (auto s = cfg.find("bootstrap_scope"); s != cfg.end() && s->is_string()) scope = s->get<std::string>();
      adopt_bootstrap_endpoints(list, scope);
    }
  }
  if (!cfg.is_object() || cfg.empty()) return;
  config_.store(cfg);
}

std::string effective_primary(const ClientConfig& config, std::string_view api_base) {
  if (auto cfg = config.get(); cfg && cfg->is_object()) {
    if (auto it = cfg->find("primary_api_base"); it != cfg->end() && it->is_string()) {
      auto clean = sanitize_bases({it->get<std::string>()});
      if (!clean.empty()) return clean.front();
    }
  }
  return strip_slashes(text::trim_ws(api_base));
}

void Bases::load_sticky_once() {
  bool expected = false;
  if (!sticky_loaded_.compare_exchange_strong(expected, true)) return;
  auto dir = bootstrap_dir();
  if (!dir) return;
  auto text = fs::read_file(*dir / "sticky.json");
  if (!text) return;
  auto doc = parse(*text);
  if (!doc) return;
  std::optional<std::string> base;
  std::optional<uint64_t> ok_at;
  if (doc->is_object()) {
    auto b = doc->find("base");
    auto t = doc->find("ok_at");
    if (b != doc->end() && b->is_string()) base = b->get<std::string>();
    if (t != doc->end() && t->is_number_unsigned()) ok_at = t->get<uint64_t>();
  } else if (doc->is_array() && doc->size() == 2) {
    if ((*doc)[0].is_string()) base = (*doc)[0].get<std::string>();
    if ((*doc)[1].is_number_unsigned()) ok_at = (*doc)[1].get<uint64_t>();
  }
  if (!base || !ok_at) return;
  int64_t lifetime = config_.sticky_hours() * 3600;
  int64_t now = clock_.unix_seconds();
  bool clock_before_epoch = now < 0;
  int64_t age = now > static_cast<int64_t>(*ok_at) ? now - static_cast<int64_t>(*ok_at) : 0;
  if (age <= lifetime || clock_before_epoch) {
    std::lock_guard lk(last_ok_mu_);
    last_ok_ = *base;
  }
}

std::vector<std::string> Bases::candidate_bases(std::string_view api_base) {
  load_sticky_once();
  auto last_ok = last_ok_base();
  std::string primary = strip_slashes(effective_primary(config_, api_base));
  std::vector<std::string> list;
  for (const auto& b : load_server_bases())
    if (!contains(list, b)) list.push_back(b);
  if (!contains(list, primary)) list.push_back(primary);
  if (core_.core_connected() && core_.listen_port() != 0) {
    std::string tunnel = std::string(kTunnelPrefix) + primary;
    auto it = std::find(list.begin(), list.end(), primary);
    if (it == list.end()) list.push_back(tunnel);
    else list.insert(it + 1, tunnel);
  }
  auto disabled = config_.string_list("disabled_seeds");
  for (const auto& seed : seed_bases()) {
    std::string s = strip_slashes(seed);
    bool off = false;
    for (const auto& d : disabled)
      if (strip_slashes(d) == s) off = true;
    if (off || contains(list, seed)) continue;
    list.push_back(seed);
  }
  if (last_ok && contains(list, *last_ok)) {
    list.erase(std::remove(list.begin(), list.end(), *last_ok), list.end());
    list.insert(list.begin(), *last_ok);
  }
  return list;
}

EndpointKind Bases::endpoint_kind_of(std::string_view base, std::string_view api_base) {
  std::string_view b = base;
  if (b.substr(0, kTunnelPrefix.size()) == kTunnelPrefix) b.remove_prefix(kTunnelPrefix.size());
  std::string r = strip_slashes(b);
  if (r == strip_slashes(api_base) || r == effective_primary(config_, api_base)) return EndpointKind::Primary;
  if (contains(load_server_bases(), r)) return EndpointKind::ServerList;
  if (!contains(seed_bases(), r)) return EndpointKind::Unknown;
  std::string_view host = r;
  if (host.substr(0, 8) == "https://") host.remove_prefix(8);
  if (host.substr(0, 7) == "http://") host.remove_prefix(7);
  host = host.substr(0, host.find('/'));
  std::string h(host.substr(0, host.find(':')));
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) return EndpointKind::SeedIp;
  return EndpointKind::SeedDomain;
}

std::optional<std::string> Bases::last_ok_base() {
  std::lock_guard lk(last_ok_mu_);
  return last_ok_;
}

void Bases::remember_base(const std::string& base) {
  bool changed;
  {
    std::lock_guard lk(last_ok_mu_);
    changed = !last_ok_ || *last_ok_ != base;
    last_ok_ = base;
  }
  if (!changed) return;
  int64_t now = clock_.unix_seconds();
  OJson sticky;
  sticky["base"] = base;
  sticky["ok_at"] = static_cast<uint64_t>(now < 0 ? 0 : now);
  (void)write_data_file("sticky.json", dump(sticky));
}

void Bases::forget_base() {
  std::lock_guard lk(last_ok_mu_);
  last_ok_.reset();
}

void Bases::maybe_reprobe_primary(const std::string& primary) {
  auto last = last_ok_base();
  if (!last || *last == primary) return;
  {
    std::lock_guard lk(probe_mu_);
    auto now = clock_.now();
    if (last_probe_) {
      auto interval = config_.reprobe_minutes() * 60;
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last_probe_).count();
      if (elapsed < interval) return;
    }
    last_probe_ = now;
  }
  {
    std::lock_guard lk(reprobe_run_mu_);
    ++reprobes_running_;
  }
  runtime::spawn_blocking([this, primary] {
    auto client = panel_client_builder(config_, install_id_.get());
    client.proxy = "";
    http::Request req;
    req.url = primary + "/api/v1/client/config";
    req.head_only = true;
    // The probe asks only for the head, so its 4 s are a deadline on the
    // clock for the head, after which the transfer is dropped. The panel's own
    // total time-out stays on the transfer as the bound of the socket itself.
    http::Multi multi(clock_);
    multi.start(client, req, clock_.now() + kReprobeTimeout);
    std::vector<http::Multi::Finished> done;
    while (done.empty()) done = multi.wait(clock_.now() + std::chrono::hours(1));
    const auto& out = done.front().outcome;
    if (out.ok() && out.response->status >= 200 && out.response->status <= 299) {
      ZLOG_INFO(kLogTarget, "primary endpoint reachable again, sticky back to primary");
      remember_base(primary);
    }
    std::lock_guard lk(reprobe_run_mu_);
    --reprobes_running_;
    reprobe_cv_.notify_all();
  });
}

Bases::~Bases() { wait_reprobes(); }

void Bases::wait_reprobes() {
  std::unique_lock lk(reprobe_run_mu_);
  reprobe_cv_.wait(lk, [this] { return reprobes_running_ == 0; });
}

}  // namespace zorv::api
