#pragma once
// The core's verdict on a configuration ("sing-box check -c FILE"), for a
// configuration downloaded while another one runs.
#include <filesystem>
#include <string_view>

#include "singbox/process.h"
#include "base/error.h"

namespace zorv::singbox {

// The text goes to a temporary file of its own: in the private temporary
// directory, named "zorv-check-<pid>-<random>.json", created exclusively with
// mode 0600 (never through a planted link), removed after the check. The core
// is `core`, by default the shipped one.
Result<RunOutput> check_config(std::string_view config_text, const std::filesystem::path& core);
Result<RunOutput> check_config(std::string_view config_text);

}  // namespace zorv::singbox
