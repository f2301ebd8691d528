#include "base/deploy.h"

#include <cstddef>

namespace zorv::deploy {

// Generated at configure time: the chosen deployment file's text.
extern const char* const kDeployJson;
extern const char* const kRootPems[];
extern const std::size_t kRootPemCount;

const Json& settings() {
  static const Json s = [] {
    auto parsed = parse(kDeployJson);
    return parsed && parsed->is_object() ? *parsed : Json::object();
  }();
  return s;
}

std::string get_string(const char* key) {
  auto it = settings().find(key);
  return it != settings().end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> get_strings(const char* key) {
  std::vector<std::string> out;
  auto it = settings().find(key);
  if (it != settings().end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool get_bool(const char* key) {
  auto it = settings().find(key);
  return it != settings().end() && it->is_boolean() && it->get<bool>();
}

const std::vector<std::string>& root_pems() {
  static const std::vector<std::string> pems(kRootPems, kRootPems + kRootPemCount);
  return pems;
}

}  // namespace zorv::deploy
