#pragma once
// The configuration store: CURRENT, PREVIOUS and PENDING slots, each a sealed
// file in the data directory, every write an atomic replacement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lkgc/crypto.h"
#include "lkgc/result.h"
#include "lkgc/schema.h"

namespace lkgc {

enum class Slot { Current, Previous, Pending };
// "current", "previous", "pending" (answers).
std::string_view slot_name(Slot slot);
// "Current", "Previous", "Pending" (log lines).
std::string_view slot_debug_name(Slot slot);

inline constexpr std::string_view kCurrentFile = "lkgc-current.bin";
inline constexpr std::string_view kPreviousFile = "lkgc-previous.bin";
inline constexpr std::string_view kPendingFile = "lkgc-pending.bin";
inline constexpr std::string_view kPendingTmp = "lkgc-pending.tmp";
inline constexpr std::string_view kUpdateTmp = "lkgc-update.tmp";
inline constexpr std::string_view kPromoteTmp = "lkgc-promote.tmp";

struct LoadError {
  enum class Kind { Missing, Corrupted, IncompatibleSchema, AccountMismatch, IntegrityMismatch };
  Kind kind;
  std::string detail{};             // Corrupted: "read: ...", a CryptoError text, "probe: ...", "parse: ..."
  std::uint32_t stored_schema = 0;  // IncompatibleSchema

  // "missing", "corrupted: {}", "incompatible schema {} (this client
  // understands 1)", "account mismatch", "integrity mismatch".
  std::string to_string() const;
  bool is_missing() const { return kind == Kind::Missing; }
};

struct IoError {
  std::error_code code;
  std::string to_string() const { return code.message(); }
};

struct UsableRecord {
  LkgcFile record;
  Slot slot;  // Current or Previous
};

class Store {
 public:
  Store(std::filesystem::path dir, Key key) : dir_(std::move(dir)), key_(key) {}

  const std::filesystem::path& dir() const { return dir_; }
  const Key& key() const { return key_; }
  std::filesystem::path slot_path(Slot slot) const;

  Result<LkgcFile, LoadError> load_slot(Slot slot, std::string_view account_hash) const;
  // CURRENT, else PREVIOUS; the CURRENT error wins unless it is "missing".
  Result<UsableRecord, LoadError> load_usable(std::string_view account_hash) const;
  Result<LkgcFile, LoadError> load_pending(std::string_view account_hash) const;

  Result<void, IoError> save_pending(const LkgcFile& record) const;
  Result<void, IoError> update_current(const LkgcFile& record) const;
  // Installs the record as CURRENT; the old CURRENT becomes PREVIOUS when it
  // belongs to the same account, otherwise CURRENT and PREVIOUS are removed.
  Result<void, IoError> promote(const LkgcFile& record) const;
  void clear_pending() const;
  Result<void, IoError> wipe() const;

  // Inner steps, public for the tools that inspect a store.
  Result<Bytes, IoError> encode(const LkgcFile& record) const;
  bool slot_belongs_to(std::string_view account_hash) const;

 private:
  Result<void, IoError> replace_atomically(std::string_view tmp_name, std::string_view target_name,
                                           const LkgcFile& record, bool settle_current) const;

  std::filesystem::path dir_;
  Key key_;
};

// Opens the store in `data_dir` (none: "no data dir"): creates the directory
// ("mkdir: {}") and loads or creates the local key ("lkgc key: {}").
Result<Store, std::string> open_store(const std::optional<std::filesystem::path>& data_dir);

// Removes the temporaries of the store and of its key that a crash between
// write and rename left in `dir` (each a complete sealed record, or the key);
// a symlink of such a name goes, its target stays. Run once at start, before
// the store is read. Answers how many went.
size_t remove_stale_temporaries(const std::filesystem::path& dir);

// Inner steps of the atomic replacement: a whole-file write flushed with fsync
// to a file created exclusively with mode 0600 (whatever held the name before
// is removed, a symlink never followed) and a best-effort directory fsync.
Result<void, IoError> write_fsync(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void sync_dir(const std::filesystem::path& dir);

}  // namespace lkgc
