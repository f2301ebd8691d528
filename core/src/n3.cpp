#include "n3.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "log.hpp"

namespace zc {
namespace {

constexpr int64_t kKeepSeconds = 15 * 86400;  // the app's ledger forgets after 15 days
constexpr size_t kMaxWindows = 4096;
constexpr size_t kMaxDelays = 4096;
const char* kCounterNames[7] = {"n_success",   "n_timeout", "n_dial_error",    "n_http_error",
                                "n_cancelled", "n_unknown", "n_core_no_result"};

std::optional<int> percentile(std::vector<int> v, int pct) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  size_t rank = (v.size() * pct + 99) / 100;  // nearest rank
  if (rank == 0) rank = 1;
  return v[rank - 1];
}

}  // namespace

std::unique_ptr<N3Book> N3Book::open(const std::string& config_path) {
  std::ifstream f(config_path + ".n3", std::ios::binary);
  if (!f) return nullptr;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  json meta = json::parse(text, nullptr, false);
  if (meta.is_discarded() || !meta.is_object() || !meta.contains("revision") || !meta["revision"].is_string() ||
      !meta.contains("state") || !meta["state"].is_string()) {
    log_warn("n3: metadata file ", config_path, ".n3 is unreadable; observations are off");
    return nullptr;
  }
  std::string state = meta["state"].get<std::string>();
  // The state path comes from a file: only an absolute path to a .json file will do.
  if (state.empty() || state[0] != '/' || !ends_with(state, ".json") || state.find('\0') != std::string::npos ||
      state.find("/../") != std::string::npos) {
    log_warn("n3: state path ", quote(state), " is not acceptable; observations are off");
    return nullptr;
  }
  auto b = std::make_unique<N3Book>(meta["revision"].get<std::string>(), state, unix_now());
  b->load();
  return b;
}

N3Book::N3Book(std::string revision, std::string state_path, int64_t now)
    : revision_(std::move(revision)), state_path_(std::move(state_path)), proc_start_(now) {}

void N3Book::load() {
  std::ifstream f(state_path_, std::ios::binary);
  if (!f) return;
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  json st = json::parse(text, nullptr, false);
  if (st.is_discarded() || !st.is_object() || !st.contains("windows") || !st["windows"].is_array()) {
    log_warn("n3: state file ", state_path_, " is unreadable; starting afresh");
    return;
  }
  int64_t now = proc_start_;
  for (auto& j : st["windows"]) {
    try {
      Window w;
      w.tag = j.at("tag").get<std::string>();
      w.link = j.at("link").get<std::string>();
      w.revision = j.at("config_revision").get<std::string>();
      w.start = j.at("window_start").get<int64_t>();
      for (int i = 0; i < 7; ++i) w.n[i] = j.value(kCounterNames[i], 0u);
      if (j.contains("delays")) w.delays = j["delays"].get<std::vector<int>>();
      w.uptime_prev = j.value("uptime_sec", int64_t(0));
      w.loss_dropped = j.value("loss_dropped", uint64_t(0));
      w.loss_late = j.value("loss_late", uint64_t(0));
      w.loss_restart = j.value("loss_core_restart", false);
      // A window that was still open when the previous core ended has a gap.
      if (now < w.start + kN3WindowSeconds) w.loss_restart = true;
      if (w.start + kN3WindowSeconds + kKeepSeconds < now) continue;
      windows_.push_back(std::move(w));
    } catch (const std::exception&) {
      // one bad entry does not spoil the rest
    }
  }
}

N3Book::Window& N3Book::window_for(const std::string& tag, const std::string& link, int64_t start) {
  for (auto& w : windows_)
    if (w.start == start && w.tag == tag && w.link == link && w.revision == revision_) return w;
  if (windows_.size() >= kMaxWindows) {
    auto oldest = std::min_element(windows_.begin(), windows_.end(),
                                   [](const Window& a, const Window& b) { return a.start < b.start; });
    windows_.erase(oldest);
  }
  Window w;
  w.tag = tag;
  w.link = link;
  w.revision = revision_;
  w.start = start;
  windows_.push_back(std::move(w));
  return windows_.back();
}

void N3Book::record(const std::string& tag, const std::string& link, const ProbeResult& r, int64_t now) {
  std::lock_guard lk(mu_);
  int64_t started = r.started ? r.started : now;
  int64_t start = started - started % kN3WindowSeconds;
  Window& w = window_for(tag, link, start);
  dirty_ = true;
  if (now >= start + kN3WindowSeconds) {
    ++w.loss_late;  // the window had closed before the outcome came in
    return;
  }
  int idx = 5;
  switch (r.kind) {
    case ProbeResult::success:
      idx = 0;
      break;
    case ProbeResult::timeout:
      idx = 1;
      break;
    case ProbeResult::dial_error:
      idx = 2;
      break;
    case ProbeResult::http_error:
      idx = 3;
      break;
    case ProbeResult::cancelled:
      idx = 4;
      break;
    case ProbeResult::unknown:
      idx = 5;
      break;
  }
  ++w.n[idx];
  if (idx == 0) {
    if (w.delays.size() < kMaxDelays) w.delays.push_back(r.delay_ms);
    else ++w.loss_dropped;
  }
}

int64_t N3Book::uptime(const Window& w, int64_t now) const {
  int64_t a = std::max(w.start, proc_start_), b = std::min(w.start + kN3WindowSeconds, now);
  return w.uptime_prev + std::max<int64_t>(0, b - a);
}

json N3Book::window_json(const Window& w, int64_t now, bool with_state) const {
  json j = json::object();
  j["tag"] = w.tag;
  j["link"] = w.link;
  j["probe_version"] = kN3ProbeVersion;
  j["window_start"] = w.start;
  j["window_seconds"] = kN3WindowSeconds;
  j["config_revision"] = w.revision;
  for (int i = 0; i < 7; ++i) j[kCounterNames[i]] = w.n[i];
  if (auto p = percentile(w.delays, 50)) j["delay_p50_ms"] = *p;
  if (auto p = percentile(w.delays, 90)) j["delay_p90_ms"] = *p;
  j["uptime_sec"] = uptime(w, now);
  j["loss_dropped"] = w.loss_dropped;
  j["loss_core_restart"] = w.loss_restart;
  j["loss_late"] = w.loss_late;
  if (with_state) j["delays"] = w.delays;
  return j;
}

bool N3Book::has_finished(int64_t now) {
  std::lock_guard lk(mu_);
  for (auto& w : windows_)
    if (w.start + kN3WindowSeconds <= now) return true;
  return false;
}

json N3Book::snapshot(int64_t now) {
  std::lock_guard lk(mu_);
  std::vector<const Window*> done;
  for (auto& w : windows_)
    if (w.start + kN3WindowSeconds <= now && w.start + kN3WindowSeconds + kKeepSeconds >= now) done.push_back(&w);
  std::sort(done.begin(), done.end(), [](const Window* a, const Window* b) {
    return std::tie(a->start, a->tag, a->link) < std::tie(b->start, b->tag, b->link);
  });
  json s = json::object();
  s["enabled"] = true;
  s["revision"] = revision_;
  if (save_error_) s["save_error"] = *save_error_;
  s["windows"] = json::array();
  for (auto* w : done) s["windows"].push_back(window_json(*w, now, false));
  return s;
}

void N3Book::save(int64_t now) {
  std::lock_guard lk(mu_);
  json st = json::object();
  st["version"] = 1;
  st["revision"] = revision_;
  st["saved_at"] = now;
  st["windows"] = json::array();
  for (auto& w : windows_) st["windows"].push_back(window_json(w, now, true));
  std::string body = st.dump();
  std::string tmp = cat(state_path_, ".tmp-", getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string err;
  if (fd < 0) {
    err = cat("open ", tmp, ": ", lower(std::strerror(errno)));
  } else {
    const char* p = body.data();
    size_t left = body.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) {
        err = cat("write ", tmp, ": ", lower(std::strerror(errno)));
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (err.empty() && fsync(fd) != 0) err = cat("sync ", tmp, ": ", lower(std::strerror(errno)));
    ::close(fd);
    if (err.empty() && ::rename(tmp.c_str(), state_path_.c_str()) != 0)
      err = cat("rename ", tmp, ": ", lower(std::strerror(errno)));
    if (!err.empty()) ::unlink(tmp.c_str());
  }
  if (err.empty()) {
    save_error_.reset();
    dirty_ = false;
  } else {
    if (!save_error_ || *save_error_ != err) log_warn("n3: save state: ", err);
    save_error_ = err;
  }
}

void N3Book::close(int64_t now) { save(now); }

awaitable<void> N3Book::run() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(std::chrono::seconds(60));
    co_await t.async_wait(use_aw);
    bool d;
    {
      std::lock_guard lk(mu_);
      d = dirty_;
    }
    if (d) save(unix_now());
  }
}

}  // namespace zc
