#pragma once
// Every directory the application finds on its own: per-user data, cache and
// runtime directories, the resource directory and the private temporary one.
// The environment is asked first (HOME, XDG_*, TMPDIR), the password database
// only where a home is needed and HOME says nothing.
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace zorv::paths {

// HOME/.zorvshield, where the control plane's files, the secrets and the
// engine's marker live; none when HOME is unset, empty or not valid UTF-8 (an
// empty HOME must never turn into a directory relative to the working dir).
std::optional<std::filesystem::path> bootstrap_dir();

// The desktop's per-user directories joined with the bundle id: data
// (XDG_DATA_HOME, else ~/.local/share), cache (XDG_CACHE_HOME, else ~/.cache)
// and runtime (XDG_RUNTIME_DIR, else the cache directory). A relative XDG_*
// value is ignored, as the base directory rules say.
Result<std::filesystem::path> app_local_data_dir();
Result<std::filesystem::path> app_cache_dir();
Result<std::filesystem::path> app_runtime_dir();

// The directory of the running executable; empty when it cannot be resolved.
std::filesystem::path executable_dir();

// The resource directory, which holds "binaries/sing-box" and "rulesets/": in
// a build tree the executable's own directory, in an installed tree
// (<prefix>/bin/zorvvpn) the directory <prefix>/lib/zorvvpn.
Result<std::filesystem::path> resource_dir();
// The same choice for an executable in `exe_dir`: the directory itself when it
// has "binaries/", else "../lib/zorvvpn" when that is a directory, else the
// directory itself (whose missing core is then what the errors name).
std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir);
// "lib/zorvvpn": where an installed tree keeps the resources, below its prefix.
inline constexpr const char* kInstalledResourceSubdir = "lib/zorvvpn";

// TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path system_temp_dir();

// A directory in the system temporary directory that only this user can
// enter, for the core's log and the configuration check: "zorvshield-<uid>",
// created 0700, refused when it is not a real directory of ours with no access
// for others (somebody may have planted it), then a fresh mkdtemp directory.
Result<std::filesystem::path> private_temp_dir();

// Creates (or reuses) a regular file of ours with mode 0600 without following
// a symbolic link, for a file that another program opens by name afterwards.
Status<> prepare_private_file(const std::filesystem::path& path);

}  // namespace zorv::paths
