#include "lkgc/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "json_strict.h"
#include "lkgc/keystore.h"

namespace lkgc {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::string_view file_of(Slot slot) {
  switch (slot) {
    case Slot::Current:
      return kCurrentFile;
    case Slot::Previous:
      return kPreviousFile;
    case Slot::Pending:
      return kPendingFile;
  }
  return kCurrentFile;
}

LoadError corrupted(std::string detail) { return LoadError{LoadError::Kind::Corrupted, std::move(detail)}; }

// Removes a file; a file that is not there counts as removed.
std::error_code remove_if_present(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::string_view as_text(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string_view slot_name(Slot slot) {
  switch (slot) {
    case Slot::Current:
      return "current";
    case Slot::Previous:
      return "previous";
    case Slot::Pending:
      return "pending";
  }
  return "current";
}

std::string_view slot_debug_name(Slot slot) {
  switch (slot) {
    case Slot::Current:
      return "Current";
    case Slot::Previous:
      return "Previous";
    case Slot::Pending:
      return "Pending";
  }
  return "Current";
}

std::string LoadError::to_string() const {
  switch (kind) {
    case Kind::Missing:
      return "missing";
    case Kind::Corrupted:
      return "corrupted: " + detail;
    case Kind::IncompatibleSchema:
      return "incompatible schema " + std::to_string(stored_schema) + " (this client understands " +
             std::to_string(SCHEMA_VERSION) + ")";
    case Kind::AccountMismatch:
      return "account mismatch";
    case Kind::IntegrityMismatch:
      return "integrity mismatch";
  }
  return "missing";
}

fs::path Store::slot_path(Slot slot) const { return dir_ / std::string(file_of(slot)); }

Result<void, IoError> write_fsync(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // Whatever holds the name now (a temporary a crash left, a planted link) is
  // removed, never written through; the new file is created exclusively.
  if (auto e = remove_if_present(path)) return err(IoError{e});
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(IoError{last_error()});
  std::error_code ec = zorv::fs::write_all(fd, bytes);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) return err(IoError{ec});
  return {};
}

void sync_dir(const fs::path& dir) { zorv::fs::fsync_dir(dir); }

Result<Bytes, IoError> Store::encode(const LkgcFile& record) const {
  try {
    return seal(key_, record.to_json());
  } catch (const std::exception&) {
    return err(IoError{std::make_error_code(std::errc::invalid_argument)});
  }
}

Result<LkgcFile, LoadError> Store::load_slot(Slot slot, std::string_view expected_account) const {
  Bytes raw;
  std::error_code ec;
  switch (zorv::fs::read_file(slot_path(slot), raw, ec)) {
    case zorv::fs::ReadResult::NotFound:
      return err(LoadError{LoadError::Kind::Missing});
    case zorv::fs::ReadResult::Error:
      return err(corrupted("read: " + ec.message()));
    case zorv::fs::ReadResult::Ok:
      break;
  }
  auto plain = open(key_, raw);
  if (!plain) return err(corrupted(plain.error().to_string()));
  std::string_view text = as_text(plain.value());

  // The schema version is probed on its own first, so a record of a future
  // format is reported as incompatible rather than as unreadable: whatever
  // else that format holds (repeated keys included) is not looked at here.
  {
    std::string error;
    auto field = detail::read_single_field(text, "schema_version", error);
    if (!field) return err(corrupted("probe: " + error));
    // Non-negative JSON integers are always read as unsigned.
    if (!field->is_number_unsigned() || field->get<std::uint64_t>() > 0xFFFFFFFFull) {
      return err(corrupted("probe: invalid type for `schema_version`: expected an unsigned 32-bit integer"));
    }
    const std::uint64_t v = field->get<std::uint64_t>();
    if (v != SCHEMA_VERSION) {
      return err(LoadError{LoadError::Kind::IncompatibleSchema, {}, static_cast<std::uint32_t>(v)});
    }
  }

  auto record = LkgcFile::from_json(text);
  if (!record) return err(corrupted("parse: " + record.error()));
  if (record->account_hash != expected_account) return err(LoadError{LoadError::Kind::AccountMismatch});
  if (!record->integrity_ok()) return err(LoadError{LoadError::Kind::IntegrityMismatch});
  return std::move(record).value();
}

Result<UsableRecord, LoadError> Store::load_usable(std::string_view account) const {
  auto current = load_slot(Slot::Current, account);
  if (current) return UsableRecord{std::move(current).value(), Slot::Current};
  auto previous = load_slot(Slot::Previous, account);
  if (previous) return UsableRecord{std::move(previous).value(), Slot::Previous};
  if (current.error().is_missing()) return err(std::move(previous).error());
  return err(std::move(current).error());
}

Result<LkgcFile, LoadError> Store::load_pending(std::string_view account) const {
  return load_slot(Slot::Pending, account);
}

bool Store::slot_belongs_to(std::string_view account) const {
  Bytes raw;
  std::error_code ec;
  if (zorv::fs::read_file(slot_path(Slot::Current), raw, ec) != zorv::fs::ReadResult::Ok) return false;
  auto plain = open(key_, raw);
  if (!plain) return false;
  std::string error;
  auto field = detail::read_single_field(as_text(plain.value()), "account_hash", error);
  if (!field || !field->is_string()) return false;
  return field->get_ref<const std::string&>() == account;
}

Result<void, IoError> Store::replace_atomically(std::string_view tmp_name, std::string_view target_name,
                                                const LkgcFile& record, bool settle_current) const {
  if (auto ec = zorv::fs::create_private_dirs(dir_)) return err(IoError{ec});

  auto bytes = encode(record);
  if (!bytes) return err(bytes.error());

  const fs::path tmp = dir_ / std::string(tmp_name);
  const fs::path target = dir_ / std::string(target_name);
  if (auto w = write_fsync(tmp, bytes.value()); !w) return w;

  if (settle_current) {
    const fs::path current = slot_path(Slot::Current);
    const bool exists = ::access(current.c_str(), F_OK) == 0;
    if (exists) {
      if (slot_belongs_to(record.account_hash)) {
        if (::rename(current.c_str(), slot_path(Slot::Previous).c_str()) != 0) return err(IoError{last_error()});
      } else {
        // Another account's copy must never become this account's fallback.
        if (auto e = remove_if_present(current)) return err(IoError{e});
        (void)remove_if_present(slot_path(Slot::Previous));
      }
    }
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) return err(IoError{last_error()});
  sync_dir(dir_);
  return {};
}

Result<void, IoError> Store::save_pending(const LkgcFile& record) const {
  return replace_atomically(kPendingTmp, kPendingFile, record, false);
}

Result<void, IoError> Store::update_current(const LkgcFile& record) const {
  return replace_atomically(kUpdateTmp, kCurrentFile, record, false);
}

Result<void, IoError> Store::promote(const LkgcFile& record) const {
  return replace_atomically(kPromoteTmp, kCurrentFile, record, true);
}

void Store::clear_pending() const { (void)::unlink(slot_path(Slot::Pending).c_str()); }

Result<void, IoError> Store::wipe() const {
  for (std::string_view name : {kPendingFile, kCurrentFile, kPreviousFile, kPromoteTmp, kUpdateTmp}) {
    if (auto e = remove_if_present(dir_ / std::string(name))) return err(IoError{e});
  }
  return {};
}

size_t remove_stale_temporaries(const fs::path& dir) {
  size_t removed = 0;
  for (std::string_view name : {kPendingTmp, kUpdateTmp, kPromoteTmp})
    if (::unlink((dir / std::string(name)).c_str()) == 0) ++removed;
  // The key's own temporaries ("lkgc.key.new-<pid>-<hex>") hold the key.
  const std::string key_tmp = std::string(kKeyFileName) + ".new-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(key_tmp, 0) != 0) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<Store, std::string> open_store(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return err(std::string("no data dir"));
  if (auto ec = zorv::fs::create_private_dirs(*data_dir)) return err("mkdir: " + ec.message());
  auto provider = platform_default_key(*data_dir);
  auto key = provider->load_or_create();
  if (!key) return err("lkgc key: " + key.error().to_string());
  return Store(*data_dir, key.value());
}

}  // namespace lkgc
