#pragma once
// Where the engine keeps and finds its files.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zorv::singbox {

// The application's per-user local data directory: the desktop's data
// directory (XDG_DATA_HOME, else ~/.local/share) joined with the bundle id.
Result<std::filesystem::path> app_local_data_dir();

// The resource directory: the directory of the executable, which holds
// "binaries/sing-box" and "rulesets/".
Result<std::filesystem::path> resource_dir();

// A directory in the system temporary directory that only this user can
// enter, for the core's log and the configuration check: "zorvshield-<uid>",
// created 0700, refused when it is not a real directory of ours with no access
// for others (somebody may have planted it), then a fresh mkdtemp directory.
Result<std::filesystem::path> private_temp_dir();

// Creates (or reuses) a regular file of ours with mode 0600 without following
// a symbolic link, for a file that another program opens by name afterwards.
Status<> prepare_private_file(const std::filesystem::path& path);

// The core's log file, in the private temporary directory.
Result<std::filesystem::path> core_log_path();

}  // namespace zorv::singbox
