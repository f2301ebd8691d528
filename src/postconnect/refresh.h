#pragma once
// A few seconds after a successful connect the subscription is asked for again
// (If-None-Match with the ETag held). A changed configuration is not applied:
// it is checked (schema, assembly with the local ports, the core's own check)
// and kept as the PENDING copy that the next connect from the store tries
// first. One run at a time.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::api {
class Client;
}
namespace zorv::singbox {
class Engine;
}

namespace zorv::postconnect {

enum class RefreshOutcome { NotModified, PendingSaved, Rejected, Unreachable, Skipped };
// "not_modified", "pending_saved", "rejected", "unreachable", "skipped".
std::string_view telemetry_text(RefreshOutcome o);
// "NotModified", ...
std::string_view debug_name(RefreshOutcome o);

enum class RefreshReason : std::uint8_t { Connected, AppStartConnected, Stale };
std::string_view to_string(RefreshReason r);

struct RefreshArgs {
  std::string api_base;
  std::string user_uuid;
  std::optional<std::string> sub_url;
  RefreshReason reason = RefreshReason::Connected;
};

// `d` spread by ±pct percent, drawn from the wall clock's sub-second part.
std::chrono::milliseconds jitter(std::chrono::milliseconds d, std::uint32_t pct);

class Refresher {
 public:
  // Told of every finished run: the outcome's telemetry text and the reason.
  using RecordRefresh = std::function<void(std::string_view outcome, std::string_view reason)>;
  // `core` judges the new configuration; empty: the shipped one.
  Refresher(api::Client& client, singbox::Engine& engine, RecordRefresh record, std::filesystem::path core = {})
      : client_(client), engine_(engine), record_(std::move(record)), core_(std::move(core)) {}
  // Cuts the waits of scheduled runs short and waits for them to end: they
  // use the client and the engine, which go away after this.
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Returns at once; after 5 to 15 s one run starts on the runtime.
  void schedule_after_connect(RefreshArgs args);
  // The run itself, blocking: retries failed attempts with growing pauses.
  RefreshOutcome run_refresh(const RefreshArgs& args);
  // One attempt: an outcome ends the run, a text asks for another attempt.
  std::variant<RefreshOutcome, std::string> try_once(const RefreshArgs& args);

  bool running() const { return refreshing_.load(); }

 private:
  api::Client& client_;
  singbox::Engine& engine_;
  RecordRefresh record_;
  std::filesystem::path core_;
  std::atomic<bool> refreshing_{false};
  // False once the refresher goes away; waits end early.
  bool wait_for(std::chrono::milliseconds d);
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int tasks_ = 0;
};

}  // namespace zorv::postconnect
