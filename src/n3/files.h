#pragma once
// The revision store and the upload ledger in the data directory, and the one
// lock that every load-change-save of them and every read that drives a
// decision holds. Never held across a network request.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "lkgc/n3.h"

namespace zorv::n3 {

// LOCK.
std::mutex& files_lock();

// Missing, unreadable or damaged files read as the empty record; without a
// data directory nothing is read or written. Saves replace the file
// atomically and drop failures. Call with files_lock() held.
lkgc::n3::RevisionStore load_revisions();
void save_revisions(const lkgc::n3::RevisionStore& store);
lkgc::n3::Ledger load_ledger();
void save_ledger(const lkgc::n3::Ledger& ledger);

// Records the N3 labels of a downloaded subscription (the body exactly as
// received and the two header texts, absent when missing), stamped with the
// Unix second of `clock` (0 before 1970), by which old revisions age out. Both
// absent: no file is touched. Never fails.
void record_subscription(const Clock& clock, const std::string& config_text, const std::optional<std::string>& path_map,
                         const std::optional<std::string>& line_roles);

// Line tag -> role for that configuration, as recorded.
std::unordered_map<std::string, std::string> line_roles(const std::string& config_text);

}  // namespace zorv::n3
