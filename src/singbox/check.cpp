#include "singbox/check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/fs.h"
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
  if (fd < 0) return Error(fs::errno_text("create check file"));
  if (auto ec = fs::write_all(fd, config_text)) {
    ::close(fd);
    ::unlink(name.c_str());
    return Error("write check file: " + ec.message());
  }
  ::close(fd);
  auto out = run_to_completion(core.string(), {"check", "-c", name});
  ::unlink(name.c_str());
  return out;
}

Result<RunOutput> check_config(std::string_view config_text) { return check_config(config_text, sidecar_path()); }

}  // namespace zorv::singbox
