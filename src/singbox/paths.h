#pragma once
// Where the engine keeps and finds its files: the directories come from
// base/paths.h; the core's log is the engine's own.
#include <filesystem>

#include "base/error.h"
#include "base/paths.h"

namespace zorv::singbox {

using paths::app_local_data_dir;
using paths::prepare_private_file;
using paths::private_temp_dir;
using paths::resource_dir;

// The core's log file, in the private temporary directory.
Result<std::filesystem::path> core_log_path();

}  // namespace zorv::singbox
