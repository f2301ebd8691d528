#pragma once
// Deployment settings (API base, seed bases, extra root certificates, web
// domain, probe URLs, updater endpoints and key), chosen at configure time from
// deploy/<name>.json and compiled in.
#include <string>
#include <vector>

#include "base/json.h"

namespace zorv::deploy {

const Json& settings();
std::string get_string(const char* key);
std::vector<std::string> get_strings(const char* key);
// A switch of the deployment; false when missing or not a boolean.
bool get_bool(const char* key);

// The extra root certificates (PEM texts) of the deployment, in table order.
const std::vector<std::string>& root_pems();

}  // namespace zorv::deploy
