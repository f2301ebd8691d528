#include "base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "base/identity.h"
#include "base/text.h"

namespace zorv::paths {

namespace {

// An XDG base directory variable counts only when it holds an absolute path.
const char* xdg_dir(const char* name) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? v : nullptr;
}

Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    struct passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir || !*pw->pw_dir) return Error("no home directory");
    home = pw->pw_dir;
  }
  return std::filesystem::path(home);
}

// The XDG directory, else `fallback` under the home, with the bundle id.
Result<std::filesystem::path> app_dir(const char* xdg_name, const std::filesystem::path& fallback) {
  std::filesystem::path base;
  if (const char* xdg = xdg_dir(xdg_name)) {
    base = xdg;
  } else {
    auto home = home_dir();
    if (!home.ok()) return std::move(home).error();
    base = *home / fallback;
  }
  return base / std::string(identity::kBundleId);
}

// Ours, a directory (not a link to one), and closed to everybody else.
bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::filesystem::path> bootstrap_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || !text::valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / ".zorvshield";
}

Result<std::filesystem::path> app_local_data_dir() {
  return app_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

Result<std::filesystem::path> app_cache_dir() { return app_dir("XDG_CACHE_HOME", ".cache"); }

Result<std::filesystem::path> app_runtime_dir() {
  if (const char* xdg = xdg_dir("XDG_RUNTIME_DIR"))
    return std::filesystem::path(xdg) / std::string(identity::kBundleId);
  return app_cache_dir();
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(exe_dir / "binaries", ec)) return exe_dir;
  // Relative to the executable, so a tree installed under any prefix (or
  // staged under DESTDIR) finds its own resources.
  auto installed = (exe_dir.parent_path() / kInstalledResourceSubdir).lexically_normal();
  if (std::filesystem::is_directory(installed, ec)) return installed;
  return exe_dir;
}

Result<std::filesystem::path> resource_dir() {
  auto dir = executable_dir();
  if (dir.empty()) return Error("cannot resolve the executable's directory");
  return resource_dir_for(dir);
}

std::filesystem::path system_temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t == '/') return t;
  return "/tmp";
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
  if (!::mkdtemp(tmpl.data())) return Error(fs::errno_text("mkdtemp " + tmpl));
  cached = tmpl;
  return cached;
}

Status<> prepare_private_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Error(fs::errno_text("open " + path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Error(path.string() + ": not a regular file of ours");
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return ok_status();
}

}  // namespace zorv::paths
