#include "lkgc/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

namespace lkgc {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

Err<KeyError> io_error(std::error_code ec) { return err(KeyError{KeyError::Kind::Io, ec}); }

enum class ReadStatus { Ok, Absent, Failed };

ReadStatus read_key_file(const std::filesystem::path& path, Bytes& out, std::error_code& ec) {
  switch (zorv::fs::read_file(path, out, ec)) {
    case zorv::fs::ReadResult::Ok:
      return ReadStatus::Ok;
    case zorv::fs::ReadResult::NotFound:
      return ReadStatus::Absent;
    case zorv::fs::ReadResult::Error:
      break;
  }
  return ReadStatus::Failed;
}

Result<Key, KeyError> key_from_bytes(const Bytes& bytes) {
  if (bytes.size() != kKeyLen) return err(KeyError{KeyError::Kind::WrongLength, {}, bytes.size()});
  Key key{};
  std::memcpy(key.data(), bytes.data(), kKeyLen);
  return key;
}

// Writes a fresh key to a private temporary beside `path` and links it into
// place only when no key file exists. The key file therefore appears complete
// or not at all, and two first-time callers end up sharing one key.
Result<void, KeyError> install_new_key(const std::filesystem::path& path) {
  Key fresh{};
  random_bytes(fresh);

  std::filesystem::path dir = path.parent_path();
  std::string tmp_name = path.filename().string() + ".new-" + std::to_string(::getpid()) + "-";
  {
    std::array<std::uint8_t, 6> r{};
    random_bytes(r);
    tmp_name += to_hex(r);
  }
  std::filesystem::path tmp = dir.empty() ? std::filesystem::path(tmp_name) : dir / tmp_name;

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(last_error());
  std::error_code ec = zorv::fs::write_all(fd, fresh);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return io_error(ec);
  }

  if (::link(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (e != EEXIST) {
      // Without hard links, fall back to an exclusive create at the target;
      // a failed write there is reported and, if partial, shows up as a wrong
      // length on the next load rather than being silently replaced.
      if (e == EPERM || e == EOPNOTSUPP || e == EXDEV || e == EMLINK) {
        ::unlink(tmp.c_str());
        int tfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (tfd < 0) {
          if (errno == EEXIST) return {};
          return io_error(last_error());
        }
        std::error_code wec = zorv::fs::write_all(tfd, fresh);
        if (!wec && ::fsync(tfd) != 0) wec = last_error();
        if (::close(tfd) != 0 && !wec) wec = last_error();
        if (wec) return io_error(wec);
        return {};
      }
      ::unlink(tmp.c_str());
      return io_error({e, std::generic_category()});
    }
    // EEXIST: another caller won; its key is the one everybody uses.
  }
  ::unlink(tmp.c_str());
  zorv::fs::fsync_dir(dir.empty() ? std::filesystem::path(".") : dir);
  return {};
}

}  // namespace

std::string KeyError::to_string() const {
  if (kind == Kind::WrongLength) return "stored key has wrong length " + std::to_string(length);
  return "io: " + io.message();
}

Result<Key, KeyError> FileKey::load_or_create() {
  Bytes bytes;
  std::error_code ec;
  switch (read_key_file(path_, bytes, ec)) {
    case ReadStatus::Ok:
      // A key file of the wrong length is reported and kept, never replaced:
      // replacing it would make every sealed file unreadable for good.
      return key_from_bytes(bytes);
    case ReadStatus::Failed:
      return io_error(ec);
    case ReadStatus::Absent:
      break;
  }

  std::filesystem::path dir = path_.parent_path();
  if (!dir.empty()) {
    if (auto mk = zorv::fs::create_private_dirs(dir)) return io_error(mk);
  }
  if (auto installed = install_new_key(path_); !installed) return err(installed.error());

  // Read back what is in place: ours, or the key of a caller that won the race.
  bytes.clear();
  switch (read_key_file(path_, bytes, ec)) {
    case ReadStatus::Ok:
      return key_from_bytes(bytes);
    case ReadStatus::Absent:
      return io_error(std::make_error_code(std::errc::no_such_file_or_directory));
    case ReadStatus::Failed:
      break;
  }
  return io_error(ec);
}

Result<void, KeyError> FileKey::destroy() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return io_error(last_error());
  return {};
}

std::unique_ptr<KeyProvider> platform_default_key(const std::filesystem::path& dir) {
  return std::make_unique<FileKey>(dir / std::string(kKeyFileName));
}

}  // namespace lkgc
