// Automation is accepted only when the command line asks for it: a real web
// context configured the way the window configures its own (a context needs a
// display, so this runs under Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/automation_webkit.h"
#include "shell/launch.h"

using namespace zorv;

namespace {

struct Case {
  std::vector<const char*> args;  // after the program name
  bool allowed;
};

bool allowed_for(const std::vector<const char*>& args, bool* asked_for_view = nullptr) {
  std::vector<const char*> argv{"zorvvpn"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(nullptr);
  static bool gtk = gtk_init_check(nullptr, nullptr);
  EXPECT_TRUE(gtk) << "no display";
  WebKitWebContext* ctx = webkit_web_context_new();
  bool accepted = shell::accept_automation(ctx, shell::parse_launch_options(int(argv.size()) - 1, argv.data()), [&] {
    if (asked_for_view) *asked_for_view = true;
    return static_cast<WebKitWebView*>(nullptr);
  });
  bool on = webkit_web_context_is_automation_allowed(ctx);
  g_object_unref(ctx);
  EXPECT_EQ(accepted, on) << "the answer of accept_automation is the context's own state";
  return on;
}

}  // namespace

TEST(Automation, OnlyTheExactFlagAllowsASession) {
  // What a driver's environment sets must not be enough on its own.
  setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:1", 1);
  const std::vector<Case> cases = {
      // A normal run, then a near miss (the parser's own table has the rest),
      // then the driver's launch: one context each.
      {{}, false},
      {{"--automation=1"}, false},
      {{"--automation", "--verbose"}, true},
      // A refused context after an allowed one: nothing is left over.
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto* a : c.args) shown += std::string(" [") + a + "]";
    EXPECT_EQ(allowed_for(c.args), c.allowed) << "arguments:" << shown;
  }
  unsetenv("WEBKIT_INSPECTOR_SERVER");
}

TEST(Automation, ANormalRunNeverAsksForTheViewToHandOver) {
  bool asked = false;
  EXPECT_FALSE(allowed_for({}, &asked));
  EXPECT_FALSE(asked);
}
