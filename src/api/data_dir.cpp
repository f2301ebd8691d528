#include "api/data_dir.h"

#include <cstdlib>
#include <mutex>

#include "util/fs.h"

namespace zorv::api {

namespace {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

std::mutex g_cfg_mu;
std::optional<Json> g_cfg;  // CLIENT_CFG

}  // namespace

std::optional<std::filesystem::path> bootstrap_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || !valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home) / ".zorvshield";
}

std::optional<std::filesystem::path> client_cfg_path() {
  auto dir = bootstrap_dir();
  if (!dir) return std::nullopt;
  return *dir / "clientcfg.json";
}

bool ensure_data_dir() {
  auto dir = bootstrap_dir();
  if (!dir) return false;
  return fs::ensure_dir(*dir, 0700).ok();
}

std::optional<Json> zorv_client_config() {
  {
    std::lock_guard lk(g_cfg_mu);
    if (g_cfg) return g_cfg;
  }
  std::optional<Json> loaded;
  if (auto path = client_cfg_path()) {
    if (auto text = fs::read_file(*path); text && valid_utf8(*text)) loaded = parse(*text);
  }
  std::lock_guard lk(g_cfg_mu);
  g_cfg = loaded;
  return loaded;
}

void store_client_config(const Json& cfg) {
  if (auto path = client_cfg_path(); path && ensure_data_dir()) {
    (void)fs::atomic_write(*path, dump(cfg), 0600);
  }
  std::lock_guard lk(g_cfg_mu);
  g_cfg = cfg;
}

}  // namespace zorv::api
