#pragma once
// The page assets compiled into the executable: zorv-embed (tools/embed)
// generates the table from the built page; serving reads it.
#include <span>
#include <string_view>
namespace zorv::assets {
struct Entry {
  std::string_view key;
  std::string_view brotli;
};
// The embedded page assets, keyed by request path ("/index.html", ...).
std::span<const Entry> table();
// Hash sources added to script-src of every HTML page ("'sha256-...'").
std::span<const std::string_view> global_script_hashes();
}  // namespace zorv::assets
