#include "singbox/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/identity.h"
#include "singbox/process.h"

namespace zorv::singbox {

namespace {
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::filesystem::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t == '/') return t;
  return "/tmp";
}

// Ours, a directory (not a link to one), and closed to everybody else.
bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}
}  // namespace

Result<std::filesystem::path> app_local_data_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      struct passwd* pw = ::getpwuid(::getuid());
      if (!pw || !pw->pw_dir || !*pw->pw_dir) return Error("no home directory");
      home = pw->pw_dir;
    }
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / std::string(identity::kBundleId);
}

Result<std::filesystem::path> resource_dir() {
  auto dir = executable_dir();
  if (dir.empty()) return Error("cannot resolve the executable's directory");
  return dir;
}

Result<std::filesystem::path> private_temp_dir() {
  static std::mutex* mu = new std::mutex();
  static std::filesystem::path* cached_p = new std::filesystem::path();
  std::filesystem::path& cached = *cached_p;
  std::lock_guard lk(*mu);
  if (!cached.empty() && is_private_dir(cached)) return cached;
  auto base = system_temp_dir();
  auto fixed = base / ("zorvshield-" + std::to_string(::geteuid()));
  if (::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) {
    if (is_private_dir(fixed)) {
      cached = fixed;
      return cached;
    }
  }
  // The usual name is taken by something that is not ours: a fresh,
  // unpredictable directory instead.
  std::string tmpl = (base / "zorvshield-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return Error(errno_text("mkdtemp " + tmpl));
  cached = tmpl;
  return cached;
}

Status<> prepare_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Error(errno_text("open " + path.string()));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error(path.string() + ": not a regular file of ours");
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return ok_status();
}

Result<std::filesystem::path> core_log_path() {
  auto dir = private_temp_dir();
  if (!dir.ok()) return std::move(dir).error();
  auto path = *dir / "sing-box.log";
  auto prepared = prepare_private_file(path);
  if (!prepared.ok()) return std::move(prepared).error();
  return path;
}

}  // namespace zorv::singbox
