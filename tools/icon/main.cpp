// zorv-icon SIZE OUT.png: the app's emblem as a SIZE x SIZE PNG, for the icon
// theme of an installed tree. The pixels come from the same formula as the
// window icon, so the desktop's launcher and the running window look alike.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/icon.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zorv-icon SIZE OUT.png\n");
    return 2;
  }
  char* end = nullptr;
  long size = std::strtol(argv[1], &end, 10);
  if (!end || *end || size < 16 || size > 1024) {
    std::fprintf(stderr, "zorv-icon: size must be a number from 16 to 1024, not %s\n", argv[1]);
    return 2;
  }
  auto px = zorv::shell::render_emblem(static_cast<int>(size));
  int n = static_cast<int>(size);
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4, nullptr, nullptr);
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pb, argv[2], "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::fprintf(stderr, "zorv-icon: %s: %s\n", argv[2], err ? err->message : "cannot write");
    if (err) g_error_free(err);
    return 1;
  }
  return 0;
}
