#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"

namespace zorv::fs {

// "what: <strerror(errno)>", for a failed system call just made.
std::string errno_text(std::string_view what);
// "<strerror(err)> (os error <err>)", the form the engine reports.
std::string os_error_text(int err);

// Replaces `path` so that a crash leaves either the old or the new content:
// a temporary file "<name>.<8 hex>.tmp" in the same directory (created
// exclusively with mode 0600, never through a symlink), fsync, the target's
// mode, rename over the target, fsync of the directory.
Status<> atomic_write(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// True for a name atomic_write gives the temporary of `of_file` (of any file
// when `of_file` is empty).
bool is_stale_temporary_name(std::string_view name, std::string_view of_file = {});
// Removes from `dir` the temporaries a crash between create and rename left
// (each a full copy of what was being written: sealed secrets, credentials);
// a symlink of such a name is removed, never followed. Run at start, before
// anything there is read. Answers how many went.
size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view of_file = {});

// Whole-file read; nullopt when missing or unreadable.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Whole-file read that tells a missing file from one that cannot be read.
enum class ReadResult { Ok, NotFound, Error };
ReadResult read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::error_code& ec);

// Writes every byte to fd, retrying short writes and EINTR.
std::error_code write_all(int fd, std::string_view bytes);
inline std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Best-effort fsync of a directory (after a rename or a create in it).
void fsync_dir(const std::filesystem::path& dir);

// An exclusive advisory lock (flock) on a file of its own, held while the
// object lives and let go by the kernel when the process dies. Other processes
// (a second instance of the same user, the headless runner) and other threads
// that take the same lock wait or are refused.
class FileLock {
 public:
  // Waits for the lock; none when the lock file cannot be opened.
  static std::optional<FileLock> acquire(const std::filesystem::path& path);
  // Does not wait: none when another holds it (or it cannot be opened).
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock that every read-modify-write of `file` holds: "<name>.lock" beside
// it (the file itself is replaced by rename, so it cannot carry the lock).
// The directory is created (0700) when missing.
std::optional<FileLock> lock_for_update(const std::filesystem::path& file);

// Creates the directory and its parents; the last component gets `mode`.
Status<> ensure_dir(const std::filesystem::path& dir, mode_t mode = 0700);

// Creates a directory and its missing ancestors, every one created here with
// mode 0700 (minus the umask): for directories that hold keys and sealed files.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace zorv::fs
