// The window "main", the interception of its close, and the web-view module
// that fills it with the embedded page (webview.h).
#include <gmodule.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <string_view>

#include "base/identity.h"
#include "base/log.h"
#include "base/paths.h"
#include "shell/bridge.h"
#include "shell/gobject_ref.h"
#include "shell/main_loop.h"
#include "shell/shell_gtk.h"
#include "shell/tray_gtk.h"
#include "shell/webview.h"

namespace zorv::shell {

namespace {

// A per-user directory of the app; without any home at all (no HOME, no
// password entry) the system's temporary directory stands in, as GLib did.
std::string app_dir(const Result<std::filesystem::path>& dir) {
  return dir.ok() ? dir->string() : (paths::system_temp_dir() / std::string(identity::kBundleId)).string();
}

void paint_window_background(GtkWidget* win, const std::string& colour) {
  auto css = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
  std::string rule = "window { background-color: " + colour + "; }";
  if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

}  // namespace

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->exiting_) return FALSE;
  // The page decides: hide to the tray or exit.
  ZLOG_DEBUG(kTarget, "close of the main window intercepted; asking the page");
  shell->emit(identity::kCloseRequestedEvent, "null");
  return TRUE;
}

// Opening the module maps WebKit and the libraries under it, relocates them
// and runs their constructors: a quarter of a second that needs nothing of
// the window, so it starts right after gtk_init and runs beside the
// application's registration on the bus, the window's creation and its first
// frames. Only the opening runs on that thread; the module's code runs on the
// main thread, once the module is open.
//
// It is opened through GModule, not dlopen itself: constructors of libraries
// under WebKit open modules through GModule while the loader's lock is held,
// and GTK and GIO do the same on the main thread. GModule's lock taken first
// by both, as GModule does, keeps the two from waiting on each other. But the
// main thread waits for the whole opening whenever it opens a module, looks
// up a symbol in one (GModule's lock, the loader's) or starts a thread (the
// loader's lock for thread-local storage, held while the libraries are
// relocated). run() therefore does what the start-up needs of these before
// it starts the opening, and the window's icon, whose bitmap has Xlib load
// its cursor library, is set only once the window is on screen.
void GtkShell::start_opening_web_views() {
  // The page's code runs in the interpreter: the JIT's code and compiler
  // pages cost its web process about 13 MB on the home screen (its first
  // tier alone about 6 MB), and a page that mostly stands still gains
  // nothing from them once it is up. Nor does the start-up: the first
  // screen is the prerendered one, drawn before the page's script runs, and
  // with the JIT it comes no sooner (within what two runs of one build
  // differ by). The web processes inherit this; JSC_useJIT=true set from
  // outside keeps the JIT.
  set_for_web_processes("JSC_useJIT", "false");
  // Drawn without compositing, the view never shows a buffer of the DMA-BUF
  // renderer, yet making the first view checks that renderer's GL
  // requirements: EGL, Mesa and LLVM loaded on the main thread before the
  // web process is even started. Without the renderer the web process starts
  // first and the UI process's own GL set-up runs beside its start.
  //
  // Starting the first web process still asked EGL for the GPU's render node,
  // to hand it to that process for GBM buffers: EGL loaded Mesa and LLVM on
  // the main thread (about 0.1-0.2 s) before the process could be started.
  // Drawn without compositing and without that renderer, nothing allocates a
  // GBM buffer, so the node is named rather than looked up: /dev/null, which
  // no GBM device can be made of.
  if (!compositing_forced()) {
    set_for_web_processes("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    set_for_web_processes("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
  }
  std::thread([this] {
    OpenedModule m;
    if (auto dir = paths::resource_dir(); !dir.ok()) {
      m.error = dir.error().full();
    } else {
      std::string path = (*dir / kWebViewModule).string();
      m.module = g_module_open(path.c_str(), G_MODULE_BIND_LOCAL);
      if (!m.module) m.error = g_module_error() ? g_module_error() : path;
    }
    // The tray is set up once the page has loaded, on the main thread, just
    // where the page's first frames come; its library is loaded here first.
    preload_indicator_library();
    post_main([this, m = std::move(m)] {
      opened_ = m;
      attach_web_views();
    });
  }).detach();
}

void GtkShell::set_for_web_processes(const char* name, const char* value) {
  if (g_getenv(name)) return;
  g_setenv(name, value, TRUE);
  web_process_settings_.push_back(name);
}

void GtkShell::unset_web_process_settings() const {
  for (const char* name : web_process_settings_) g_unsetenv(name);
}

void GtkShell::attach_web_views() {
  if (web_views_ || !opened_ || views_.empty()) return;
  gpointer entry = nullptr;
  if (!opened_->module || !g_module_symbol(opened_->module, kWebViewEntry, &entry) || !entry) {
    std::string why = opened_->module ? std::string("no entry ") + kWebViewEntry : opened_->error;
    ZLOG_ERROR(kTarget, "the web-view module could not be opened: {}", why);
    std::fprintf(stderr, "启动 zorvVpn 失败: the web-view module could not be opened: %s\n", why.c_str());
    std::fflush(stdout);
    std::_Exit(101);
  }
  ZLOG_DEBUG(kTarget, "web-view module open; making the main view");
  web_views_ = reinterpret_cast<OpenWebViewsFn>(entry)(this);
  web_views_->add_main_view(main_view_);
  ZLOG_DEBUG(kTarget, "main view made, page requested");
}

void GtkShell::create_main_window() {
  const WindowConfig& wc = manifest_.windows.front();
  GtkWidget* win = gtk_application_window_new(app_.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), this);
  paint_window_background(win, wc.background);
  gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), wc.width, wc.height);
  GdkGeometry geo{};
  geo.min_width = wc.min_width;
  geo.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
  // The window is on screen, in the page's colour, before the web view is
  // made and long before the web process has drawn anything: the X server
  // itself fills it with its background when it is mapped, so no frame waits
  // for this thread, nor for the web-view module, which is being opened on
  // its own thread: the main loop runs on, and the view comes when the
  // module is open.
  GdkRGBA background{};
  const bool has_background = gdk_rgba_parse(&background, wc.background.c_str());
  gtk_widget_realize(win);
  if (has_background) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(win), &background);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_widget_show(win);
  gdk_display_flush(gtk_widget_get_display(win));
  // Its bitmap has Xlib load its cursor library, which waits for the module's
  // opening (above): set once the window is mapped, not before.
  if (icon_) gtk_window_set_icon(GTK_WINDOW(win), icon_.get());

  MainViewSetup& setup = main_view_;
  setup.window = GTK_WINDOW(win);
  setup.view_id = next_view_id_++;
  setup.data_dir = app_dir(paths::app_local_data_dir()) + "/webview";
  setup.cache_dir = app_dir(paths::app_cache_dir());
  setup.bridge_script = bridge_user_script(bridge_token());
  if (has_background) setup.background = background;
  setup.automation = launch_.automation;
  setup.devtools = std::getenv("ZORVVPN_DEVTOOLS") != nullptr;
  setup.observer = observer_;
  views_.push_back({setup.view_id, GTK_WINDOW(win), wc.label});
  attach_web_views();
}

}  // namespace zorv::shell
