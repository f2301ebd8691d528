#pragma once
// The web views live in a module of their own (webview_webkit.cpp, built as
// zorvvpn-webview.so), which the shell opens while the window is being put on
// screen. WebKit and the libraries under it are tens of megabytes with a few
// hundred thousand relocations: linked into the executable, the dynamic
// loader spent about a quarter of a second on them before main, and no frame
// could come before that. This header is the whole boundary: GTK and plain
// types only, so the executable never names a WebKit symbol, and the module
// reaches nothing of the application but the host it is handed.
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "shell/bridge.h"

namespace zorv::shell {

class WindowObserver;  // window_observer_gtk.h

// WebKit's own switch, set from outside by whoever needs GL compositing: the
// view then composites, and the settings that go with drawing without it
// (no GL look of GDK's, no DMA-BUF renderer, no render node) are WebKit's.
inline bool compositing_forced() { return std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr; }

// One request of a web view for the app's own scheme, as the module read it
// off the request. The views and text are valid during the call only.
struct PageRequest {
  std::string_view uri;
  std::string_view path;
  int view_id = 0;      // the shell's id of the view that asked, 0 when not one of ours
  CallSource source;    // `our_view` is whether view_id is one of ours
  ReadChunk read_body;  // the request's body
};

struct PageAnswer {
  int status = 200;
  std::string reason;
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;
};

// What the module asks of the shell; called on the main thread only.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual bool log_enabled(log::Level level, std::string_view target) = 0;
  virtual void log(log::Level level, std::string_view target, std::string_view message) = 0;
  // Whether a frame may navigate to `uri` at all.
  virtual bool may_navigate(std::string_view uri) = 0;
  // Answers a request for the app's scheme through `answer`, exactly once
  // and on the main thread, perhaps after this call has returned.
  virtual void page_request(const PageRequest& request, std::function<void(PageAnswer)> answer) = 0;
  // The main frame of view `view_id` has finished loading the page.
  virtual void page_loaded(int view_id) = 0;
};

// The main window's web view: what the shell decided for it.
struct MainViewSetup {
  GtkWindow* window = nullptr;  // on screen already, without a child
  int view_id = 0;
  std::string data_dir;  // the website data
  std::string cache_dir;
  std::string bridge_script;  // injected at document start into our page's top frame
  std::optional<GdkRGBA> background;
  bool automation = false;  // the command line's automation flag
  bool devtools = false;
  WindowObserver* observer = nullptr;  // may be null
};

// The module's side: the web context and its views.
class WebViews {
 public:
  virtual ~WebViews() = default;
  // Makes the web context and the main view inside `setup.window`, and loads the page.
  virtual void add_main_view(const MainViewSetup& setup) = 0;
  // Runs `script` in the top frame of every view.
  virtual void evaluate(const std::string& script) = 0;
};

// The module's file, in the resource directory, and its one entry point.
inline constexpr const char* kWebViewModule = "zorvvpn-webview.so";
inline constexpr const char* kWebViewEntry = "zorv_open_web_views";
// The host must outlive the object returned.
using OpenWebViewsFn = WebViews* (*)(WebViewHost* host);

}  // namespace zorv::shell
