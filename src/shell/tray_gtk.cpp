#include "shell/tray_gtk.h"

#include <dlfcn.h>
#include <gmodule.h>
#include <glib/gstdio.h>

#include <memory>
#include <string>

#include "base/identity.h"
#include "base/paths.h"
#include "shell/main_loop.h"
#include "tray/events.h"
#include "base/log.h"

namespace zorv::shell {

using tray::Item;
using tray::NativeMenu;
using tray::TrayIcon;

std::string gtk_mnemonic_label(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 4);
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '&') {
      if (i + 1 < t.size() && t[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

struct Choice {
  dispatch::Shell* shell;
  tray::Tray* tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<Choice*>(data);
  c->tray->on_menu_choice(*c->shell, c->id);
}

void connect_choice(GtkWidget* item, const std::string& id, dispatch::Shell& shell, tray::Tray& tray) {
  g_signal_connect_data(
      item, "activate", G_CALLBACK(on_item_activate), new Choice{&shell, &tray, id},
      [](gpointer d, GClosure*) { delete static_cast<Choice*>(d); }, GConnectFlags(0));
}

void append_items(GtkMenuShell* menu, const std::vector<Item>& items, dispatch::Shell& shell, tray::Tray& tray) {
  for (const Item& it : items) {
    GtkWidget* w = nullptr;
    switch (it.kind) {
      case Item::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case Item::Kind::Normal:
        w = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_label(it.text).c_str());
        gtk_widget_set_sensitive(w, it.enabled);
        connect_choice(w, it.id, shell, tray);
        break;
      case Item::Kind::Check:
        w = gtk_check_menu_item_new_with_mnemonic(gtk_mnemonic_label(it.text).c_str());
        // Setting the mark activates the item, so it is set before the choice
        // handler is connected.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
        gtk_widget_set_sensitive(w, it.enabled);
        connect_choice(w, it.id, shell, tray);
        break;
      case Item::Kind::Submenu: {
        GtkWidget* sub = gtk_menu_new();
        append_items(GTK_MENU_SHELL(sub), it.children, shell, tray);
        w = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_label(it.text).c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
    }
    gtk_menu_shell_append(menu, w);
  }
}

}  // namespace

GtkWidget* build_gtk_menu(const std::vector<Item>& items, dispatch::Shell& shell, tray::Tray& tray) {
  GtkWidget* menu = gtk_menu_new();
  append_items(GTK_MENU_SHELL(menu), items, shell, tray);
  gtk_widget_show_all(menu);
  return menu;
}

namespace {

// The few entry points of the indicator library; the values of its two enums
// are those of its public interface.
using Indicator = void;
using NewFn = Indicator* (*)(const char* id, const char* icon_name, int category);
using SetStatusFn = void (*)(Indicator*, int status);
using SetMenuFn = void (*)(Indicator*, GtkMenu*);
using SetThemePathFn = void (*)(Indicator*, const char*);
using SetIconFullFn = void (*)(Indicator*, const char* icon_name, const char* desc);
using SetTitleFn = void (*)(Indicator*, const char*);
using SetSecondaryFn = void (*)(Indicator*, GtkWidget*);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct IndicatorLib {
  NewFn make = nullptr;
  SetStatusFn set_status = nullptr;
  SetMenuFn set_menu = nullptr;
  SetThemePathFn set_theme_path = nullptr;
  SetIconFullFn set_icon_full = nullptr;
  SetTitleFn set_title = nullptr;
  SetSecondaryFn set_secondary = nullptr;
};

constexpr const char* kIndicatorLibraries[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};

const IndicatorLib* load_indicator_lib() {
  static const IndicatorLib* lib = []() -> const IndicatorLib* {
    for (const char* name : kIndicatorLibraries) {
      void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (!h) continue;
      auto* l = new IndicatorLib();
      l->make = reinterpret_cast<NewFn>(dlsym(h, "app_indicator_new"));
      l->set_status = reinterpret_cast<SetStatusFn>(dlsym(h, "app_indicator_set_status"));
      l->set_menu = reinterpret_cast<SetMenuFn>(dlsym(h, "app_indicator_set_menu"));
      l->set_theme_path = reinterpret_cast<SetThemePathFn>(dlsym(h, "app_indicator_set_icon_theme_path"));
      l->set_icon_full = reinterpret_cast<SetIconFullFn>(dlsym(h, "app_indicator_set_icon_full"));
      l->set_title = reinterpret_cast<SetTitleFn>(dlsym(h, "app_indicator_set_title"));
      l->set_secondary = reinterpret_cast<SetSecondaryFn>(dlsym(h, "app_indicator_set_secondary_activate_target"));
      if (l->make && l->set_status && l->set_menu && l->set_theme_path && l->set_icon_full && l->set_title) {
        ZLOG_DEBUG(tray::kTarget, "tray indicator library {} loaded", name);
        return l;
      }
      ZLOG_WARN(tray::kTarget, "{} lacks the indicator functions; trying the next library", name);
      delete l;
      dlclose(h);
    }
    return nullptr;
  }();
  return lib;
}

// The model travels to the event loop, where the GTK menu is made.
struct PendingMenu final : NativeMenu {
  std::vector<Item> items;
};

GtkWidget* first_show_item(GtkWidget* menu) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  if (children) found = GTK_WIDGET(children->data);  // the model always starts with "show"
  g_list_free(children);
  return found;
}

void tell_no_host_once();

class IndicatorIcon final : public TrayIcon, public TrayIndicator, public std::enable_shared_from_this<IndicatorIcon> {
 public:
  IndicatorIcon(const IndicatorLib* lib, Indicator* ind, dispatch::Shell& shell, tray::Tray& tray)
      : lib_(lib), ind_(ind), shell_(shell), tray_(tray) {
    g_signal_connect(G_OBJECT(ind_), "connection-changed", G_CALLBACK(on_connection_changed), this);
  }
  ~IndicatorIcon() override { g_signal_handlers_disconnect_by_data(G_OBJECT(ind_), this); }

  bool shown() const override { return registered_ || xembed_tray_present(); }
  GObject* object() const override { return G_OBJECT(ind_); }

  Result<std::unique_ptr<NativeMenu>, std::string> build_menu(const std::vector<Item>& items) override {
    auto m = std::make_unique<PendingMenu>();
    m->items = items;
    return std::unique_ptr<NativeMenu>(std::move(m));
  }

  Status<std::string> set_menu(std::unique_ptr<NativeMenu> menu) override {
    auto* pending = dynamic_cast<PendingMenu*>(menu.get());
    if (!pending) return fail(std::string("menu was not made by this tray icon"));
    auto self = shared_from_this();
    post_main(
        [self, items = std::move(pending->items)] { self->install(build_gtk_menu(items, self->shell_, self->tray_)); });
    return Unit{};
  }

  Status<std::string> set_tooltip(const std::string& text) override {
    auto self = shared_from_this();
    post_main([self, text] { self->lib_->set_title(self->ind_, text.c_str()); });
    return Unit{};
  }

  // On the event loop: the new menu replaces the old one, which is destroyed
  // (a GtkMenu is a toplevel and would live on otherwise).
  void install(GtkWidget* menu) {
    g_object_ref_sink(menu);
    // The middle-click target lives in the old menu; it is let go before that
    // menu is destroyed.
    if (lib_->set_secondary) lib_->set_secondary(ind_, nullptr);
    lib_->set_menu(ind_, GTK_MENU(menu));
    if (lib_->set_secondary) lib_->set_secondary(ind_, first_show_item(menu));
    if (menu_) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
    menu_ = menu;
  }

  Indicator* indicator() { return ind_; }

 private:
  // The library says on every change whether the indicator is registered with
  // a StatusNotifier host right now.
  static void on_connection_changed(GObject*, gboolean connected, gpointer self) {
    static_cast<IndicatorIcon*>(self)->registered_ = connected;
    if (connected) ZLOG_INFO(tray::kTarget, "tray icon registered with the StatusNotifier host");
    else tell_no_host_once();
  }

  const IndicatorLib* lib_;
  Indicator* ind_;
  dispatch::Shell& shell_;
  tray::Tray& tray_;
  GtkWidget* menu_ = nullptr;
  bool registered_ = false;
};

// The indicator names its icon by file name inside a theme directory; the
// built-in icon is written once per start to a private directory.
std::string write_icon_file(GdkPixbuf* icon) {
  auto runtime = paths::app_runtime_dir();
  if (!runtime.ok()) return {};
  std::string dir = (*runtime / "tray").string();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
  std::string path = dir + "/zorvvpn-tray.png";
  GError* err = nullptr;
  if (!gdk_pixbuf_save(icon, path.c_str(), "png", &err, nullptr)) {
    ZLOG_WARN(tray::kTarget, "tray icon image could not be written: {}", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return {};
  }
  return dir;
}

// Without a StatusNotifier host the indicator keeps its menu and registers as
// soon as a host appears; that is said once, not on every change.
void tell_no_host_once() {
  static bool told = false;
  if (told) return;
  told = true;
  ZLOG_INFO(tray::kTarget, "no StatusNotifier host for the tray icon yet; it appears when one starts");
}

// Only said in the log, so the answer is not waited for: a synchronous round
// trip here held the main thread while the page drew its first screen.
void ask_for_status_notifier_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    tell_no_host_once();
    return;
  }
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr,
      [](GObject* source, GAsyncResult* res, gpointer) {
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        gboolean has = FALSE;
        if (r) {
          g_variant_get(r, "(b)", &has);
          g_variant_unref(r);
        }
        if (!has) tell_no_host_once();
      },
      nullptr);
  g_object_unref(bus);
}

}  // namespace

void preload_indicator_library() {
  // Through GModule, as the web-view module is opened (window_gtk.cpp says
  // why); the handle is kept, so the library stays for load_indicator_lib.
  for (const char* name : kIndicatorLibraries)
    if (g_module_open(name, G_MODULE_BIND_LOCAL)) return;
}

std::shared_ptr<TrayIndicator> create_tray_icon(dispatch::Shell& shell, tray::Tray& tray, GdkPixbuf* icon) {
  const IndicatorLib* lib = load_indicator_lib();
  if (!lib) {
    ZLOG_WARN(tray::kTarget, "no tray indicator library found; running without a tray icon");
    return nullptr;
  }
  std::string theme_dir = icon ? write_icon_file(icon) : std::string();
  std::string name = theme_dir.empty() ? std::string("network-vpn") : std::string("zorvvpn-tray");
  Indicator* ind = lib->make(std::string(identity::kTrayId).c_str(), name.c_str(), kCategoryApplicationStatus);
  if (!ind) {
    ZLOG_WARN(tray::kTarget, "tray icon could not be created; running without a tray icon");
    return nullptr;
  }
  if (!theme_dir.empty()) lib->set_theme_path(ind, theme_dir.c_str());
  lib->set_icon_full(ind, name.c_str(), std::string(identity::kProductName).c_str());
  auto tray_icon = std::make_shared<IndicatorIcon>(lib, ind, shell, tray);
  // The first menu and tooltip come from whatever the page pushed so far.
  tray_icon->install(build_gtk_menu(tray.current_menu_spec(), shell, tray));
  lib->set_title(ind, tray.initial_tooltip().c_str());
  lib->set_status(ind, kStatusActive);
  ask_for_status_notifier_host();
  tray.register_icon(tray_icon);
  return tray_icon;
}

}  // namespace zorv::shell
