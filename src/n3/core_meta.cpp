#include "n3/core_meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "api/data_dir.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/identity.h"
#include "base/log.h"
#include "lkgc/n3.h"
#include "n3/switches.h"

namespace zorv::n3 {

std::string meta_json(std::string_view revision, std::string_view state) {
  OJson j = OJson::object();
  j["revision"] = std::string(revision);
  j["state"] = std::string(state);
  return dump(j);  // invalid UTF-8 in the path becomes U+FFFD
}

std::optional<std::filesystem::path> core_state_path() {
  auto dir = api::bootstrap_dir();
  if (!dir) return std::nullopt;
  return *dir / "n3-acc.json";
}

void write_core_meta(const api::ClientConfig& config, const std::filesystem::path& config_path,
                     std::string_view config_text, const std::optional<std::filesystem::path>& state_path) {
  std::filesystem::path meta = config_path.string() + ".n3";
  if (!upload_enabled(config) || !state_path) {
    std::error_code ec;
    std::filesystem::remove(meta, ec);
    return;
  }
  auto body = meta_json(lkgc::n3::config_revision(config_text), state_path->string());
  // Never through a link planted at the name.
  int fd = ::open(meta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  std::error_code ec;
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
  } else {
    ec = fs::write_all(fd, body);
    ::close(fd);
  }
  if (ec) ZLOG_WARN(identity::kLogTarget, "n3: 写内核元数据失败(本次不观测): {}", ec.message());
}

}  // namespace zorv::n3
