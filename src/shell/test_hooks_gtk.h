#pragma once
// Seams for the window test driver (tests/e2e), which links the same shell.
// The shipped executable never sets them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace zorv::shell::test_hooks {

struct Hooks {
  std::function<void(WebKitWebContext*)> on_context_created;
  std::function<void(WebKitWebView*, GtkWindow*)> on_load_finished;  // every finished load of the main frame
};

Hooks& hooks();

}  // namespace zorv::shell::test_hooks
