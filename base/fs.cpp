#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace zorv::fs {

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::error_code write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void fsync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

ReadResult read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::error_code& ec) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec = {errno, std::generic_category()};
    return errno == ENOENT ? ReadResult::NotFound : ReadResult::Error;
  }
  std::uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = {errno, std::generic_category()};
      ::close(fd);
      return ReadResult::Error;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return ReadResult::Ok;
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto e = create_private_dirs(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int e = errno;
    if (e == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return {e, std::generic_category()};
  }
  return {};
}

Status<> atomic_write(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", rd());
    tmp = (dir / (path.filename().string() + suffix)).string();
    // Private while it is written, whatever the target's mode will be.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Error(errno_text("create temporary file"));
  }
  if (fd < 0) return Error("create temporary file: name collision");
  if (auto wec = write_all(fd, data); wec || ::fsync(fd) != 0) {
    if (wec) errno = wec.value();
    auto err = errno_text("write temporary file");
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error(err);
  }
  // The target's mode only once the content is complete and about to appear.
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_text("rename over target");
    ::unlink(tmp.c_str());
    return Error(err);
  }
  fsync_dir(dir);
  return ok_status();
}

bool is_stale_temporary_name(std::string_view name, std::string_view of_file) {
  // "<name>.<8 hex>.tmp", the only shape atomic_write makes.
  constexpr size_t kTail = 1 + 8 + 4;
  if (name.size() <= kTail || name.substr(name.size() - 4) != ".tmp") return false;
  std::string_view stem = name.substr(0, name.size() - kTail);
  std::string_view hex = name.substr(name.size() - 12, 8);
  if (name[name.size() - kTail] != '.' || stem.empty()) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return of_file.empty() || stem == of_file;
}

size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view of_file) {
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_stale_temporary_name(name, of_file)) continue;
    // unlink removes a symlink itself, never what it points at.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

Status<> ensure_dir(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok_status();
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) std::filesystem::create_directories(parent, ec);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Error(errno_text("create directory"));
  return ok_status();
}

namespace {
std::optional<int> open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  return fd;
}
}  // namespace

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::nullopt;
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(*fd);
    return std::nullopt;
  }
  return FileLock(*fd);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return std::nullopt;
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(*fd);
    return std::nullopt;
  }
  return FileLock(*fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileLock> lock_for_update(const std::filesystem::path& file) {
  (void)ensure_dir(file.parent_path(), 0700);
  return FileLock::acquire(file.parent_path() / (file.filename().string() + ".lock"));
}

}  // namespace zorv::fs
