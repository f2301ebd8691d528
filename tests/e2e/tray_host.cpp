// A tray host for the window tests: owns org.kde.StatusNotifierWatcher on the
// session bus, as a desktop's panel does, and says that a host is there. It
// prints "ready" once it owns the name and "registered <item>" for each tray
// icon that registers, then runs until it is killed.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::vector<std::string> g_items;

void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // An item names either its object path (on the caller's connection) or a bus name.
    std::string item = (arg && arg[0] == '/') ? std::string(sender) + arg : std::string(arg ? arg : "");
    g_items.push_back(item);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    std::printf("registered %s\n", item.c_str());
    std::fflush(stdout);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
  std::string p = name;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : g_items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

void on_bus(GDBusConnection* bus, const char*, gpointer info) {
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", static_cast<GDBusNodeInfo*>(info)->interfaces[0],
                                    &kVtable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const char*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const char*, gpointer) {
  std::fprintf(stderr, "tray host: could not own org.kde.StatusNotifierWatcher\n");
  std::exit(1);
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, info, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
