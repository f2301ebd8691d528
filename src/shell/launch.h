#pragma once
// What the command line asks of one run of the app. Nothing else on the
// command line changes how it runs: a desktop entry or a second launch may
// pass anything, and is ignored as before.
#include <string_view>

namespace zorv::shell {

// The one flag that lets a WebDriver session take the window over
// (WebKitWebDriver starts the app with it). It is never implied: no
// environment variable or setting turns automation on.
inline constexpr std::string_view kAutomationFlag = "--automation";

struct LaunchOptions {
  bool automation = false;
};

// `argv[0]` is the program; the flag must be written exactly.
LaunchOptions parse_launch_options(int argc, const char* const* argv);

}  // namespace zorv::shell
