#include "shell/launch.h"

namespace zorv::shell {

LaunchOptions parse_launch_options(int argc, const char* const* argv) {
  LaunchOptions o;
  for (int i = 1; i < argc && argv && argv[i]; ++i)
    if (std::string_view(argv[i]) == kAutomationFlag) o.automation = true;
  return o;
}

}  // namespace zorv::shell
