#pragma once
// "cmd_update_via": updates the application through download mirrors that the
// page names, when its ordinary update check has failed.
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "base/json.h"

namespace zorv::commands {

// The update manifest URL of every usable mirror, in order, without duplicates.
std::vector<std::string> mirror_endpoints(const std::vector<std::string>& bases);

// Runs the whole update with the given updater settings (the manifest's
// updater object): null when nothing newer is offered, the new version as a
// JSON string once installed, or the error text.
dispatch::Reply update_via(const std::vector<std::string>& bases, const Json& updater_settings);

}  // namespace zorv::commands
