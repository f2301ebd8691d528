#pragma once
// "cmd_update_via": updates the application through download mirrors that the
// page names, when its ordinary update check has failed.
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "base/json.h"

namespace zorv::app {

// The command's answer to updater::update_via: null when nothing newer is
// offered, the new version as a JSON string once installed, or the error text.
Reply update_via(const std::vector<std::string>& bases, const Json& updater_settings);

void register_update_commands();

}  // namespace zorv::app
