#pragma once
// What the one who starts the window may watch of it: the web context once it
// is made (before the page loads), and every finished load of the main frame.
// The application watches nothing; the window test driver watches both.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zorv::shell {

class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  virtual void on_context_created(WebKitWebContext*) {}
  virtual void on_load_finished(WebKitWebView*, GtkWindow*) {}
};

}  // namespace zorv::shell
