#include "singbox/paths.h"

namespace zorv::singbox {

Result<std::filesystem::path> core_log_path() {
  auto dir = private_temp_dir();
  if (!dir.ok()) return std::move(dir).error();
  auto path = *dir / "sing-box.log";
  auto prepared = prepare_private_file(path);
  if (!prepared.ok()) return std::move(prepared).error();
  return path;
}

}  // namespace zorv::singbox
