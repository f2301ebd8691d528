// The smallest window a GTK 3 + WebKitGTK client can be: one top-level window
// of the app's default size holding one web view with an empty page. The
// memory bench measures it beside the app so the app's figure is read
// against what the toolkit and the web engine cost by themselves.
//   bare_window     (prints "bare-window loaded" once the empty page is in)
//   bare_window --drawn-page   a page of the app's dark background with one
//                   heading, so the start-up bench can see it painted and drawn
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {
void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_FINISHED) return;
  std::printf("bare-window loaded\n");
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare-window");
  // The app's window size, so both draw the same number of pixels.
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 820);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  const bool drawn_page = argc > 1 && std::string(argv[1]) == "--drawn-page";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            drawn_page ? "<!doctype html><html><body style=\"margin:0;background:#020617;color:#e2e8f0;"
                                         "font:600 28px sans-serif\"><h1 style=\"margin:0;padding:120px\">bare "
                                         "window</h1></body></html>"
                                       : "<!doctype html><html><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
