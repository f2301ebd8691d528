#pragma once
// Uploads the core's finished observation windows as per-window summaries,
// chunked, skipping what the ledger says was already accepted, and pausing for
// six hours after the control plane refuses the upload.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace zorv::api {
class Client;
}

namespace zorv::n3 {

inline constexpr std::int64_t kPauseAfterRefusalSecs = 21600;

struct UploadReport {
  bool disabled = false;
  std::uint64_t sent = 0;
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::string skipped;
  OJson to_json() const;
};

// The uploads of the application and the pause a refusal starts. One per
// application, built by the composition root; a new one starts without a
// pause, as a new process does.
class Uploader {
 public:
  explicit Uploader(const Clock& clock = real_clock()) : clock_(clock) {}
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // `controller_port`: the running core's controller; none when no core runs.
  // `controller_secret`: the secret that core asks of every caller. The
  // switches come from the client's configuration. An error is a plain text
  // for the page.
  Result<UploadReport> upload(api::Client& control_plane, const std::string& api_base, const std::string& access_token,
                              std::optional<std::uint16_t> controller_port, const std::string& controller_secret);

 private:
  const Clock& clock_;
  std::atomic<std::int64_t> server_off_until_{0};  // SERVER_OFF_UNTIL: no upload before this Unix second
};

}  // namespace zorv::n3
