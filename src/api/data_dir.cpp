#include "api/data_dir.h"

#include <mutex>

#include "base/fs.h"
#include "base/text.h"

namespace zorv::api {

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

bool write_data_file(std::string_view name, std::string_view data) {
  auto dir = bootstrap_dir();
  if (!dir) return false;
  (void)ensure_data_dir();
  return fs::atomic_write(*dir / std::string(name), data, 0600).ok();
}

std::optional<Json> ClientConfig::get() const {
  {
    std::lock_guard lk(mu_);
    if (cached_) return cached_;
  }
  std::optional<Json> loaded;
  if (auto path = client_cfg_path()) {
    if (auto text = fs::read_file(*path); text && text::valid_utf8(*text)) loaded = parse(*text);
  }
  std::lock_guard lk(mu_);
  cached_ = loaded;
  return loaded;
}

void ClientConfig::store(const Json& cfg) {
  {
    std::lock_guard lk(mu_);
    cached_ = cfg;
  }
  (void)write_data_file("clientcfg.json", dump(cfg));
}

int64_t ClientConfig::bounded_int(std::string_view key, int64_t def, int64_t lo, int64_t hi) const {
  auto cfg = get();
  if (!cfg || !cfg->is_object()) return def;
  auto it = cfg->find(std::string(key));
  if (it == cfg->end() || !it->is_number_integer()) return def;
  int64_t v;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    v = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  } else {
    v = it->get<int64_t>();
  }
  if (v <= 0) return def;
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

int64_t ClientConfig::connect_timeout_ms() const { return bounded_int("api_connect_timeout_ms", 5000, 1000, 6000); }
int64_t ClientConfig::sticky_hours() const { return bounded_int("entry_sticky_hours", 24, 1, 168); }
int64_t ClientConfig::reprobe_minutes() const { return bounded_int("entry_reprobe_minutes", 10, 1, 120); }

std::vector<std::string> ClientConfig::string_list(std::string_view key) const {
  std::vector<std::string> out;
  auto cfg = get();
  if (!cfg || !cfg->is_object()) return out;
  auto it = cfg->find(std::string(key));
  if (it == cfg->end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    const auto& s = e.get_ref<const std::string&>();
    auto v = text::trim_trailing_slashes(text::trim_ws(s));
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

}  // namespace zorv::api
