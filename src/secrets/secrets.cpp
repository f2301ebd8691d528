#include "secrets/secrets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/paths.h"
#include "lkgc/keystore.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"

namespace zorv::secrets {

namespace {

using Text = std::string;

std::filesystem::path file_in(const std::filesystem::path& dir) { return dir / std::string(kFileName); }

// Creates the data directory (0700: it holds the key) and its missing parents;
// returns the system error's text on failure.
std::optional<Text> make_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return std::nullopt;
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec.message();
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Text(std::strerror(errno));
    if (!std::filesystem::is_directory(dir, ec)) return Text(std::strerror(ENOTDIR));
  }
  return std::nullopt;
}

std::optional<SecretMap> decode(const lkgc::Bytes& plain) {
  auto parsed = parse_strict(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  SecretMap map;
  for (auto& [name, value] : parsed->items()) {
    if (!value.is_string()) return std::nullopt;
    map.emplace(name, value.get<std::string>());
  }
  return map;
}

// The map as the file holds it now; every failure reads as empty.
SecretMap read_store() {
  auto dir = paths::bootstrap_dir();
  if (!dir) return {};
  auto path = file_in(*dir);
  auto blob = fs::read_file(path);
  if (!blob) return {};
  // A key that cannot be had says nothing about the file: keep it for when
  // the key is readable again.
  auto key = master_key();
  if (!key.ok()) return {};
  auto opened = lkgc::open(*key, std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()));
  if (!opened.ok()) {
    // Sealed under another key or damaged: nothing can ever open it again.
    ZLOG_WARN(kLogTarget, "secrets.bin 解不开({}), 丢弃", opened.error().to_string());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return {};
  }
  // Not a map of texts: left in place until the next store replaces it.
  return decode(opened.value()).value_or(SecretMap{});
}

Status<Text> fail_with(Text text) { return fail(std::move(text)); }

}  // namespace

Result<lkgc::Key, std::string> master_key() {
  auto dir = paths::bootstrap_dir();
  if (!dir) return fail(Text("no data dir"));
  if (auto e = make_data_dir(*dir)) return fail("mkdir: " + *e);
  auto provider = lkgc::platform_default_key(*dir);
  auto key = provider->load_or_create();
  if (!key.ok()) return fail("secret key: " + key.error().to_string());
  return key.value();
}

void Store::remove_stale_temporaries() {
  std::call_once(swept_, [] {
    if (auto dir = paths::bootstrap_dir()) fs::remove_stale_temporaries(*dir, kFileName);
  });
}

SecretMap Store::load() {
  {
    std::lock_guard lk(cache_mu_);
    if (cache_) return *cache_;
  }
  SecretMap map = read_store();
  std::lock_guard lk(cache_mu_);
  cache_ = map;
  return map;
}

Status<std::string> Store::update(const std::function<bool(SecretMap&)>& change) {
  auto dir = paths::bootstrap_dir();
  if (!dir) return fail_with("no data dir");
  std::error_code ec;
  if (!std::filesystem::is_directory(*dir, ec)) {
    // Nothing is stored yet: a change that writes nothing (the delete of a
    // missing name) leaves the disk as it is, and one that writes makes the
    // data directory first, so its failure is reported as such, not as the lock's.
    SecretMap first;
    const bool writes = change(first);
    auto made = writes ? make_data_dir(*dir) : std::nullopt;
    if (!writes || made) {
      // As in store(): the cache takes the new map even when persisting fails.
      std::lock_guard lk(cache_mu_);
      cache_ = first;
    }
    if (!writes) return Unit{};
    if (made) return fail_with("mkdir: " + *made);
  }
  auto lock = fs::lock_for_update(file_in(*dir));
  if (!lock) return fail_with("lock: " + fs::errno_text(std::string(kFileName) + ".lock"));
  remove_stale_temporaries();
  SecretMap map = read_store();
  if (!change(map)) {
    std::lock_guard lk(cache_mu_);
    cache_ = map;
    return Unit{};
  }
  return store(map);
}

Status<std::string> Store::store(const SecretMap& map) {
  auto dir = paths::bootstrap_dir();
  if (!dir) return fail_with("no data dir");
  {
    std::lock_guard lk(cache_mu_);
    cache_ = map;
  }
  auto path = file_in(*dir);
  if (map.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return fail_with("remove: " + ec.message());
    return Unit{};
  }
  auto key = master_key();
  if (!key.ok()) return fail_with(key.error());
  std::string plain;
  try {
    plain = Json(map).dump();
  } catch (const std::exception& e) {
    return fail_with(std::string("encode: ") + e.what());
  }
  auto blob = lkgc::seal(*key, plain);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail_with("write: " + ec.message());
  // Replaced atomically rather than truncated and rewritten in place: a crash
  // half-way through a rewrite would leave a blob that no longer opens, and the
  // next read discards it together with every secret it held.
  auto written =
      fs::atomic_write(path, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), 0600);
  if (!written.ok()) return fail_with("write: " + written.error().outermost());
  return Unit{};
}

}  // namespace zorv::secrets
