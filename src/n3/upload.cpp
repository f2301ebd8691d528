#include "n3/upload.h"

#include <atomic>
#include <map>

#include "api/client.h"
#include "api/data_dir.h"
#include "base/identity.h"
#include "lkgc/n3.h"
#include "n3/files.h"
#include "n3/switches.h"
#include "net/http.h"

namespace zorv::n3 {

namespace {

namespace http = ::zorv::net::http;

constexpr const char* kSummariesPath = "/api/v1/client/n3/summaries";
constexpr long kControllerTimeoutMs = 5000;

// Target id -> link; empty unless every value is a text.
std::map<std::string, std::string> targets(const api::ClientConfig& config) {
  std::map<std::string, std::string> out;
  auto cfg = config.get();
  if (!cfg || !cfg->is_object()) return {};
  auto n3 = cfg->find("n3");
  if (n3 == cfg->end() || !n3->is_object()) return {};
  auto t = n3->find("targets");
  if (t == n3->end() || !t->is_object()) return {};
  for (const auto& [id, link] : t->items()) {
    if (!link.is_string()) return {};
    out[id] = link.get<std::string>();
  }
  return out;
}

std::uint64_t count_of(const Json& answer, const char* key) {
  if (!answer.is_object()) return 0;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

}  // namespace

OJson UploadReport::to_json() const {
  OJson j = OJson::object();
  j["disabled"] = disabled;
  j["sent"] = sent;
  j["accepted"] = accepted;
  j["duplicates"] = duplicates;
  j["skipped"] = skipped;
  return j;
}

Result<UploadReport> Uploader::upload(api::Client& control_plane, const std::string& api_base,
                                      const std::string& access_token, std::optional<std::uint16_t> controller_port,
                                      const std::string& controller_secret) {
  UploadReport report;
  if (!upload_enabled(control_plane.config())) {
    report.disabled = true;
    return report;
  }
  if (!controller_port) return report;
  if (clock_.unix_seconds() < server_off_until_.load()) return report;

  http::ClientSettings local;
  local.proxy = "";  // the core's controller on loopback, never through a proxy
  local.total_timeout_ms = kControllerTimeoutMs;
  http::Request get;
  get.url = "http://127.0.0.1:" + std::to_string(*controller_port) + "/zorv/n3/v1/windows";
  if (!controller_secret.empty()) get.bearer = controller_secret;
  auto got = http::perform(local, get);
  if (!got.ok()) return Error(got.error.text);
  if (got.response->status == 404) return report;
  std::string decode_error;
  auto snapshot = lkgc::n3::Snapshot::from_json(got.response->body, decode_error);
  if (!snapshot) return Error(decode_error);

  auto target_map = targets(control_plane.config());
  lkgc::n3::Batch batch;
  {
    std::lock_guard lk(files_lock());
    batch = lkgc::n3::build_batch(snapshot->windows, load_revisions(), target_map, load_ledger());
  }
  report.skipped = batch.skipped.to_string();

  const auto& all = batch.summaries;
  for (std::size_t at = 0; at < all.size(); at += lkgc::n3::kUploadChunk) {
    std::vector<lkgc::n3::UploadSummary> chunk(
        all.begin() + static_cast<std::ptrdiff_t>(at),
        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + lkgc::n3::kUploadChunk)));
    auto body = lkgc::n3::upload_body("desktop", identity::kVersion, chunk);
    auto sent = control_plane.send_with_fallback(api_base, "POST", kSummariesPath, access_token, dump(body));
    if (!sent.ok()) return Error(sent.error().message());
    const auto status = sent->status;
    Json answer = parse(sent->body).value_or(Json(nullptr));
    if (status == 403) {
      server_off_until_.store(clock_.unix_seconds() + kPauseAfterRefusalSecs);
      report.disabled = true;
      return report;
    }
    if (status < 200 || status > 299) return Error("上传观测失败 HTTP " + std::to_string(status));
    report.sent += chunk.size();
    report.accepted += count_of(answer, "accepted");
    report.duplicates += count_of(answer, "duplicates");
    std::vector<std::string> keys;
    keys.reserve(chunk.size());
    for (const auto& s : chunk) keys.push_back(s.key());
    std::lock_guard lk(files_lock());
    auto ledger = load_ledger();
    ledger.mark(keys, clock_.unix_seconds());
    save_ledger(ledger);
  }
  return report;
}

}  // namespace zorv::n3
