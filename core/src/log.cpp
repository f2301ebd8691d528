#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace zc {
namespace {

std::mutex g_mu;
int g_fd = -1;
std::atomic<int> g_level{static_cast<int>(Level::info)};
bool g_timestamp = true;
bool g_disabled = false;

const char* level_name(Level lv) {
  switch (lv) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::fatal:
      return "FATAL";
    case Level::panic:
      return "PANIC";
  }
  return "INFO";
}

std::string stamp() {
  char buf[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%z %Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string Log::configure(const json& log) {
  if (!log.is_object()) return {};
  std::string lv = log.value("level", std::string("info"));
  static const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
  for (int i = 0; i < 7; ++i)
    if (lv == names[i]) g_level = i;
  if (lv == "warning") g_level = static_cast<int>(Level::warn);
  g_timestamp = log.value("timestamp", true);
  g_disabled = log.value("disabled", false);
  std::string out = log.value("output", std::string());
  if (out.empty() || g_disabled) return {};
  // The file lives in a shared temporary directory: refuse a link planted there, and
  // never write into a file that another user owns. The open neither truncates (that
  // waits until the file is known to be ours) nor blocks: a FIFO planted at the path
  // would otherwise hang the core before it ever listens.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return cat("open log file ", out, ": ", lower(std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    ::close(fd);
    return cat("open log file ", out, ": not a regular file owned by this user");
  }
  if (ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return cat("open log file ", out, ": ", lower(std::strerror(e)));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if ((st.st_mode & 07777) != 0600) fchmod(fd, 0600);
  std::lock_guard lk(g_mu);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
  return {};
}

bool Log::enabled(Level lv) { return !g_disabled && static_cast<int>(lv) >= g_level.load(std::memory_order_relaxed); }

void Log::write(Level lv, std::string_view msg) {
  std::string line;
  if (g_timestamp) line = stamp() + " ";
  line += level_name(lv);
  line += ' ';
  line += msg;
  line += '\n';
  std::lock_guard lk(g_mu);
  if (g_fd >= 0 && enabled(lv)) {
    ssize_t r = ::write(g_fd, line.data(), line.size());
    (void)r;
  }
  // The app watches our standard streams for trouble; routine lines stay in the file.
  if (lv >= Level::warn || g_fd < 0) {
    if (g_fd < 0 && !enabled(lv) && lv < Level::warn) return;
    ssize_t r = ::write(2, line.data(), line.size());
    (void)r;
  }
}

}  // namespace zc
