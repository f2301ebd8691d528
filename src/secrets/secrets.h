#pragma once
// Named secrets of the web interface (its refresh token), kept as one sealed
// blob "secrets.bin" in the data directory under the same local key that seals
// the stored configurations. The map is cached for the life of the process:
// the file is read once and afterwards only written.
#include <map>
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

// The current map. Never fails: a missing, unreadable or undecodable store
// reads as empty; one that the current key cannot open is discarded.
SecretMap load();

// Makes `map` the current map and persists it (an empty map removes the file).
// The cache takes the new map even when persisting fails.
Status<std::string> store(const SecretMap& map);

namespace testing {
// Forgets the cached map, as a restart of the process would.
void reset_cache();
}  // namespace testing

}  // namespace zorv::secrets
