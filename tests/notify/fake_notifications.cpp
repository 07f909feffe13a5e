// varlo-fake-notifications: a desktop notification service on the session
// bus for tests. It owns org.freedesktop.Notifications, answers what
// libnotify asks, and writes one line to standard output for each
// notification and for each launcher badge update any program signals:
//
//   ready
//   notify<TAB>app name<TAB>summary<TAB>body
//   badge<TAB>app uri<TAB>count<TAB>visible (1 or 0)
//
// It ends on SIGTERM or SIGINT, or when the bus goes away. Exit status 1
// when the name cannot be had (another service owns it, or no bus).
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks incoming calls against this description before handing them on, so a call with an
// unknown method or wrong argument types never reaches OnCall. The argument order also fixes the
// child indexes OnCall reads: app name 0, summary 3, body 4.
constexpr char kXML[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

// Lives on main's stack and reaches the callbacks as their user data. Ids start at 1 because the
// notification specification does not allow 0 as an id.
struct State {
  GMainLoop* loop = nullptr;
  guint next_id = 1;
  int status = 0;
};

// Tabs and line breaks inside a text would split the line.
std::string OneLine(const char* s) {
  std::string out = s != nullptr ? s : "";
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Every branch must finish the invocation exactly once, otherwise the caller waits until its
// timeout. With the methods in kXML, the last branch serves only CloseNotification and answers
// with an empty reply.
void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::string m = method;
  if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        call, g_variant_new("(ssss)", "varlo-fake", "varlo", "1", "1.2"));
  } else if (m == "GetCapabilities") {
    g_dbus_method_invocation_return_value(call, g_variant_new_parsed("(['body'],)"));
  } else if (m == "Notify") {
    const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
    // The "&s" format borrows the string from params, so nothing is freed here and the pointers
    // hold only while params lives.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    std::printf("notify\t%s\t%s\t%s\n", OneLine(app).c_str(), OneLine(summary).c_str(),
                OneLine(body).c_str());
    // Standard output is fully buffered when it is a pipe; without the flush a waiting reader
    // would not see the line.
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", state->next_id++));
  } else {
    g_dbus_method_invocation_return_value(call, nullptr);
  }
}

void OnBadge(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer) {
  // Signals are not checked against kXML, so the type is tested here before unpacking.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv})"))) return;
  const gchar* uri = nullptr;
  GVariant* props = nullptr;
  // uri is borrowed from params, while "@a{sv}" gives a new reference to the dictionary that must
  // be released. That is why uri may still be printed after props is gone.
  g_variant_get(params, "(&s@a{sv})", &uri, &props);
  // These defaults stay when a key is absent or has another type, so an update without a count
  // prints -1 and 0.
  gint64 count = -1;
  gboolean visible = FALSE;
  g_variant_lookup(props, "count", "x", &count);
  g_variant_lookup(props, "count-visible", "b", &visible);
  g_variant_unref(props);
  std::printf("badge\t%s\t%lld\t%d\n", OneLine(uri).c_str(), static_cast<long long>(count),
              visible ? 1 : 0);
  std::fflush(stdout);
}

// GLib runs this from the main loop, not in signal context, so quitting the loop is allowed. The
// status stays 0.
gboolean OnSignal(gpointer data) {
  g_main_loop_quit(static_cast<State*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  State state;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::fprintf(stderr, "varlo-fake-notifications: no session bus: %s\n",
                 err != nullptr ? err->message : "unknown");
    if (err != nullptr) g_error_free(err);
    return 1;
  }
  // By default GIO ends the process when the shared session connection closes. With that off, the
  // name-lost callback below runs instead and sets status 1.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  state.loop = g_main_loop_new(nullptr, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXML, nullptr);
  static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
  // Registered before the name is requested, so a client that sees the name already finds the
  // object.
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                    &vtable, &state, nullptr, nullptr);
  // The null sender and object path match any program and any path.
  g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update",
                                     nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnBadge, nullptr,
                                     nullptr);
  guint owner = g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* s = static_cast<State*>(data);
        std::fprintf(stderr, "varlo-fake-notifications: the name is not ours\n");
        s->status = 1;
        g_main_loop_quit(s->loop);
      },
      &state, nullptr);
  g_unix_signal_add(SIGTERM, OnSignal, &state);
  g_unix_signal_add(SIGINT, OnSignal, &state);
  g_main_loop_run(state.loop);
  g_bus_unown_name(owner);
  // Replies are written by GIO's worker thread; flushing gets the last ones out before the process
  // ends.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(state.loop);
  return state.status;
}
