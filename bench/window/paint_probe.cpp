// Start-up as a person sees it, measured from outside the program: starts
// PROGRAM, finds its top-level window by title on the X display and reads the
// window's pixels every few milliseconds until its content is drawn.
//   paint_probe TITLE RRGGBB PROGRAM [ARGS...]
// prints, in seconds since the program was started:
//   mapped S       the window is viewable
//   background S   first frame that is (almost) all the page's background RRGGBB
//   drawn S        first frame with the screen's content on that background
//   light N        how many frames before that were mostly light (an empty
//                  toolkit window, not the page)
// and "timeout" when a step did not come within 30 s.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

Window find_titled(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_titled(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

struct Frame {
  double background_share;  // pixels within a few levels of the background
  double content_share;     // pixels far from it (text, panels, images)
  double light_share;       // light pixels (an empty GTK window is ~#f6f5f4)
};

int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool read_frame(Display* d, Window w, unsigned bg, Frame& f) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width < 8 || a.height < 8) return false;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return false;
  const int br = (bg >> 16) & 0xff, bgc = (bg >> 8) & 0xff, bb = bg & 0xff;
  long total = 0, near = 0, far = 0, light = 0;
  for (int y = 0; y < a.height; y += 4) {
    for (int x = 0; x < a.width; x += 4) {
      unsigned long p = XGetPixel(img, x, y);
      int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      int diff = std::abs(r - br) + std::abs(g - bgc) + std::abs(b - bb);
      ++total;
      if (diff <= 24) ++near;
      if (diff >= 90) ++far;
      if (r + g + b >= 600) ++light;
    }
  }
  XDestroyImage(img);
  f.background_share = double(near) / total;
  f.content_share = double(far) / total;
  f.light_share = double(light) / total;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: paint_probe TITLE RRGGBB PROGRAM [ARGS...]\n");
    return 2;
  }
  const char* title = argv[1];
  unsigned bg = std::strtoul(argv[2], nullptr, 16);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "paint_probe: no X display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  const auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  Window w = 0;
  bool mapped = false, background = false;
  int rc = 1, light_frames = 0;
  while (since() < 30) {
    if (!w) w = find_titled(d, DefaultRootWindow(d), title);
    Frame f{};
    if (w && read_frame(d, w, bg, f)) {
      if (!mapped) {
        mapped = true;
        std::printf("mapped %.3f\n", since());
      }
      // Almost every pixel is the background and none is content yet: the
      // page's colour, before (or without) anything drawn on it.
      if (!background && f.background_share >= 0.97) {
        background = true;
        std::printf("background %.3f\n", since());
      }
      if (f.content_share >= 0.004 && f.background_share >= 0.3) {
        if (!background) std::printf("background %.3f\n", since());
        std::printf("drawn %.3f\n", since());
        rc = 0;
        break;
      }
      if (f.light_share >= 0.5) ++light_frames;
    }
    std::fflush(stdout);
    usleep(3000);
  }
  std::printf("light %d\n", light_frames);
  if (rc) std::printf("timeout\n");
  std::fflush(stdout);
  kill(child, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(child, nullptr, WNOHANG) == child) break;
    usleep(50000);
    if (i == 199) kill(child, SIGKILL);
  }
  XCloseDisplay(d);
  return rc;
}
