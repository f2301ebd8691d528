#pragma once
// Named secrets of the web interface (its refresh token), kept as one sealed
// blob "secrets.bin" in the data directory under the same local key that seals
// the stored configurations.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lkgc/crypto.h"
#include "base/error.h"

namespace zorv::secrets {

// Names to values, ordered by name in byte order (std::string compares bytes
// as unsigned), which is also the key order of the serialised JSON object.
using SecretMap = std::map<std::string, std::string>;

inline constexpr std::string_view kFileName = "secrets.bin";
inline constexpr const char* kLogTarget = "zorvvpn_lib::secrets";

// The 32-byte local key, created on first use; errors are the command texts
// "no data dir", "mkdir: …" and "secret key: …".
Result<lkgc::Key, std::string> master_key();

// The map of one process: the file is read once, on first use, and
// afterwards only written. The composition root builds one; a test builds a
// new one where the app would restart.
class Store {
 public:
  // The current map. Never fails: a missing, unreadable or undecodable store
  // reads as empty; one that the current key cannot open is discarded.
  SecretMap load();

  // Makes `map` the current map and persists it (an empty map removes the file).
  // The cache takes the new map even when persisting fails.
  Status<std::string> store(const SecretMap& map);

  // One read-modify-write of the file under its lock: the map as the file
  // holds it now (another process of the same user may have written since
  // this one read it), changed by `change`, then stored. `change` answers
  // whether anything is to be written; it may run twice (first on the empty
  // map of a store that has no directory yet), so it must not consume its inputs.
  Status<std::string> update(const std::function<bool(SecretMap&)>& change);

 private:
  // Once per store, under the file's lock before its first write: the
  // temporaries of "secrets.bin" a crash left, each a sealed copy of every
  // secret then held. Only under the lock: another process of the same user
  // has a temporary in flight for as long as it holds the lock, and removing
  // that one would fail its write.
  void remove_stale_temporaries();
  std::once_flag swept_;
  // CACHE: held only to copy the map out or to replace it; reading, opening,
  // sealing and writing the file all happen outside it.
  std::mutex cache_mu_;
  std::optional<SecretMap> cache_;
};

}  // namespace zorv::secrets
