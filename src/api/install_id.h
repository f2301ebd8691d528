#pragma once
// The install id: a random identifier of this installation, sent as the
// device header and kept in "install_id" in the data directory.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::api::install_id {

// The id as one process knows it: the first call computes it (reads the
// file, or makes and stores a new one); later calls return the same text.
class InstallId {
 public:
  std::string get();

 private:
  std::mutex mu_;                  // later callers wait for the first computation
  std::optional<std::string> id_;  // install_id::ID
};

// A fresh version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();
// Parses exactly 36 characters of hyphenated UUID (hex digits of either case)
// into its lower-case form; nullopt for any other shape and for the nil UUID.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace zorv::api::install_id
