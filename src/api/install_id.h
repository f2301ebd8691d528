#pragma once
// The install id: a random identifier of this installation, sent as the
// device header and kept in "install_id" in the data directory.
#include <optional>
#include <string>
#include <string_view>

namespace zorv::api::install_id {

// The first call computes it (reads the file, or makes and stores a new one);
// later calls return the same text.
std::string get();

// A fresh version-4 UUID, 36 lower-case characters with hyphens.
std::string new_uuid_v4();
// Parses exactly 36 characters of hyphenated UUID (hex digits of either case)
// into its lower-case form; nullopt for any other shape and for the nil UUID.
std::optional<std::string> parse_uuid(std::string_view text);

namespace testing {
void reset();
}

}  // namespace zorv::api::install_id
