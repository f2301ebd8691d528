#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::fs {

// Replaces `path` so that a crash leaves either the old or the new content:
// a temporary file in the same directory (created exclusively, never through a
// symlink), fsync, rename over the target, fsync of the directory.
Status<> atomic_write(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Whole-file read; nullopt when missing or unreadable.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates the directory and its parents; the last component gets `mode`.
Status<> ensure_dir(const std::filesystem::path& dir, mode_t mode = 0700);

}  // namespace zorv::fs
