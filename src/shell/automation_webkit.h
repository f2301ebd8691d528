#pragma once
// A WebDriver session on the app's own window. Only a run started with the
// automation flag accepts one; it then drives the one main web view, with the
// same page, scheme and single-instance guard as any other run.
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/launch.h"

namespace zorv::shell {

// The view a session is handed when its driver asks for a browsing context.
using MainViewFn = std::function<WebKitWebView*()>;

// Lets `ctx` accept automation when `options` ask for it (and says so in the
// log, as a warning: someone other than the user is at the window); without
// the flag automation stays refused, whatever the environment says. Returns
// whether automation is allowed.
bool accept_automation(WebKitWebContext* ctx, const LaunchOptions& options, MainViewFn main_view);

}  // namespace zorv::shell
