// The app with a test driver: each time the page has loaded, run the async
// function body in $ZORV_E2E_JS inside the page (with `load`, the count of
// loads so far); unless it answers "again", print its JSON result,
// then ask the window to close (as the window manager's close button does)
// and report whether it is still visible.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/application.h"
#include "shell/window_observer_gtk.h"

namespace {

GtkWindow* g_window = nullptr;
int g_loads = 0;
bool g_done = false;

void report(const char* tag, const std::string& value) {
  std::printf("%s %s\n", tag, value.c_str());
  std::fflush(stdout);
}

void after_script(GObject* obj, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
  if (!v) {
    report("E2E-ERROR", err ? err->message : "script failed");
    if (err) g_error_free(err);
  } else if (jsc_value_is_string(v) && std::string(jsc_value_to_string(v)) == "again") {
    // The script reloaded the page (e.g. after seeding storage) and runs again.
    g_object_unref(v);
    return;
  } else {
    char* json = jsc_value_to_json(v, 0);
    report("E2E-RESULT", json ? json : "null");
    g_free(json);
    g_object_unref(v);
  }
  g_done = true;
  gtk_window_close(g_window);
  g_timeout_add(
      1500,
      [](gpointer view) -> gboolean {
        report("E2E-VISIBLE", gtk_widget_get_visible(GTK_WIDGET(g_window)) ? "1" : "0");
        webkit_web_view_call_async_javascript_function(
            WEBKIT_WEB_VIEW(view),
            "const v = window.__e2eClose === undefined ? 'none' : window.__e2eClose;"
            "if (window.__e2eLeaveTo) setTimeout(() => { location.href = window.__e2eLeaveTo; }, 50);"
            "return v;",
            -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* o, GAsyncResult* r, gpointer) {
              JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
              char* json = v ? jsc_value_to_json(v, 0) : nullptr;
              report("E2E-CLOSE", json ? json : "null");
              g_free(json);
              if (v) g_object_unref(v);
              // Where the main frame is once a navigation away had time to happen.
              g_timeout_add(
                  3000,
                  [](gpointer view) -> gboolean {
                    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
                    report("E2E-URI", uri ? uri : "");
                    return G_SOURCE_REMOVE;
                  },
                  o);
            },
            nullptr);
        return G_SOURCE_REMOVE;
      },
      obj);
}

}  // namespace

// Trusts the mock control plane's certificate, and runs the script after every load.
class Driver final : public zorv::shell::WindowObserver {
 public:
  void on_context_created(WebKitWebContext* ctx) override {
    const char* cert = std::getenv("ZORV_E2E_CERT");
    if (!cert) return;
    GError* err = nullptr;
    GTlsCertificate* c = g_tls_certificate_new_from_file(cert, &err);
    if (c) {
      webkit_web_context_allow_tls_certificate_for_host(ctx, c, "127.0.0.1");
      g_object_unref(c);
    } else if (err) {
      g_error_free(err);
    }
  }
  void on_load_finished(WebKitWebView* view, GtkWindow* window) override {
    g_window = window;
    if (g_done) return;
    ++g_loads;
    const char* path = std::getenv("ZORV_E2E_JS");
    if (!path) return;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string body = ss.str();
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "load", "i", g_loads);
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, after_script, nullptr);
  }
};

int main(int argc, char** argv) {
  static Driver driver;
  zorv::app::run(argc, argv, &driver);
}
