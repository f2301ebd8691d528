// N3 observation windows: per line and probe target, the outcomes of the urltest
// probes over fixed six-hour windows, kept in a state file across core restarts and
// served to the app once a window has closed.
#pragma once
#include <mutex>

#include "probe.hpp"

namespace zc {

constexpr const char* kN3ProbeVersion = "client-urltest/2";
constexpr int64_t kN3WindowSeconds = 21600;

class N3Book {
 public:
  // Reads the metadata file beside the configuration ("<config>.n3"); null when it is
  // absent or unusable, which switches the observations off.
  static std::unique_ptr<N3Book> open(const std::string& config_path);
  N3Book(std::string revision, std::string state_path, int64_t now);

  void record(const std::string& tag, const std::string& link, const ProbeResult& r, int64_t now);
  // The finished windows as the controller answers them.
  json snapshot(int64_t now);
  bool has_finished(int64_t now);
  // Writes the state file (atomically, 0600); remembers the error text on failure.
  void save(int64_t now);
  // The app is about to stop us: a last save that marks the shutdown as clean.
  void close(int64_t now);
  awaitable<void> run();

  const std::string& revision() const { return revision_; }

 private:
  struct Window {
    std::string tag, link, revision;
    int64_t start = 0;
    uint32_t n[7] = {};  // success, timeout, dial, http, cancelled, unknown, core_no_result
    std::vector<int> delays;
    int64_t uptime_prev = 0;
    uint64_t loss_dropped = 0, loss_late = 0;
    bool loss_restart = false;
  };
  Window& window_for(const std::string& tag, const std::string& link, int64_t start);
  int64_t uptime(const Window& w, int64_t now) const;
  json window_json(const Window& w, int64_t now, bool with_state) const;
  void load();

  std::mutex mu_;
  std::string revision_, state_path_;
  int64_t proc_start_;
  std::vector<Window> windows_;
  std::optional<std::string> save_error_;
  bool dirty_ = false;
};

}  // namespace zc
