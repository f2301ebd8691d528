#pragma once
// Uploads the core's finished observation windows as per-window summaries,
// chunked, skipping what the ledger says was already accepted, and pausing for
// six hours after the control plane refuses the upload.
#include <cstdint>
#include <optional>
#include <string>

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

// `controller_port`: the running core's controller; none when no core runs.
// An error is a plain text for the page.
Result<UploadReport> upload(api::Client& control_plane, const std::string& api_base, const std::string& access_token,
                            std::optional<std::uint16_t> controller_port);

namespace testing {
// Lifts the pause after a refusal, as a new process would start.
void reset_pause();
}  // namespace testing

}  // namespace zorv::n3
