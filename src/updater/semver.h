#pragma once
// Semantic versions as update manifests and the package record carry them:
// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", numbers without leading zeros.
#include <string>
#include <string_view>

namespace zorv::updater {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static bool parse(std::string_view text, SemVer& out);
};

}  // namespace zorv::updater
