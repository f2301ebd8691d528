#pragma once
// The update through download mirrors that the page names, for when its
// ordinary update check has failed.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorv::updater {

// The update manifest URL of every usable mirror, in order, without duplicates.
std::vector<std::string> mirror_endpoints(const std::vector<std::string>& bases);

// Runs the whole update with the given updater settings (the manifest's
// updater object): nullopt when nothing newer is offered, the new version once
// installed, or the error text.
Result<std::optional<std::string>, std::string> update_via(const std::vector<std::string>& bases,
                                                           const Json& updater_settings);

}  // namespace zorv::updater
