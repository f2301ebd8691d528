#include "n3/files.h"

#include <algorithm>

#include "api/data_dir.h"
#include "base/fs.h"
#include "base/text.h"

namespace zorv::n3 {

namespace {
std::optional<std::string> read_data_file(std::string_view name) {
  auto dir = api::bootstrap_dir();
  if (!dir) return std::nullopt;
  auto text = fs::read_file(*dir / std::string(name));
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  return text;
}
}  // namespace

std::mutex& files_lock() {
  static std::mutex mu;
  return mu;
}

lkgc::n3::RevisionStore load_revisions() {
  auto text = read_data_file(lkgc::n3::kRevisionsFile);
  return text ? lkgc::n3::RevisionStore::from_json(*text) : lkgc::n3::RevisionStore{};
}

// A temporary file renamed over the old one: a crash mid-write leaves the
// previous record, never a torn one.
void save_revisions(const lkgc::n3::RevisionStore& store) {
  (void)api::write_data_file(lkgc::n3::kRevisionsFile, store.to_json());
}

lkgc::n3::Ledger load_ledger() {
  auto text = read_data_file(lkgc::n3::kLedgerFile);
  return text ? lkgc::n3::Ledger::from_json(*text) : lkgc::n3::Ledger{};
}

void save_ledger(const lkgc::n3::Ledger& ledger) {
  (void)api::write_data_file(lkgc::n3::kLedgerFile, ledger.to_json());
}

void record_subscription(const Clock& clock, const std::string& config_text, const std::optional<std::string>& path_map,
                         const std::optional<std::string>& line_roles) {
  if (!path_map && !line_roles) return;
  std::lock_guard lk(files_lock());
  auto store = load_revisions();
  (void)store.record(config_text, path_map, line_roles, std::max<std::int64_t>(0, clock.unix_seconds()));
  save_revisions(store);
}

std::unordered_map<std::string, std::string> line_roles(const std::string& config_text) {
  std::lock_guard lk(files_lock());
  return load_revisions().roles_for(config_text);
}

}  // namespace zorv::n3
