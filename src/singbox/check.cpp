#include "singbox/check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "singbox/engine.h"
#include "singbox/paths.h"

namespace zorv::singbox {

Result<RunOutput> check_config(std::string_view config_text, const std::filesystem::path& core) {
  auto dir = private_temp_dir();
  if (!dir.ok()) return std::move(dir).error();
  const std::string suffix = ".json";
  std::string name = (*dir / ("zorv-check-" + std::to_string(::getpid()) + "-XXXXXX" + suffix)).string();
  // mkstemps: O_CREAT|O_EXCL with mode 0600 and an unpredictable name.
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Error(std::string("create check file: ") + std::strerror(errno));
  const char* p = config_text.data();
  size_t left = config_text.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(name.c_str());
      return Error("write check file: " + e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  auto out = run_to_completion(core.string(), {"check", "-c", name});
  ::unlink(name.c_str());
  return out;
}

Result<RunOutput> check_config(std::string_view config_text) { return check_config(config_text, sidecar_path()); }

}  // namespace zorv::singbox
