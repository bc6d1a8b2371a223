// A notification service of the tests' own on the session bus, so the e2e tests can see what
// the desktop's toast host asks for and click its notifications. It talks through lines:
//
//   stdout: OWNED | LOST | NOTIFY <id> <replaces_id> <app_name>|<summary>|<body>|<actions comma-joined>
//           | CLOSE <id>
//   stdin:  INVOKE <id> (the user clicks the notification: ActionInvoked(id, "default"))
//
// It ends when its stdin closes or the name is taken from it.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <gio/gio.h>

namespace {

// The well-known notification service name and object path.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Introspection data whose one interface is registered at kPath, and on_call serves its methods.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// loop ends the process when quit, bus is used to emit signals, last_id counts issued ids from 1,
// and open holds ids not yet closed.
struct Service {
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::uint32_t last_id = 0;
    std::set<std::uint32_t> open;
};

void say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// Broadcasts the signal with no destination from kPath on the service interface, and does nothing
// without a bus.
void emit(Service& service, const char* signal, GVariant* parameters) {
    if (service.bus) g_dbus_connection_emit_signal(service.bus, nullptr, kPath, kName, signal, parameters, nullptr);
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto& service = *static_cast<Service*>(data);
    std::string name = method;
    if (name == "GetCapabilities") {
        // "body-markup" makes the host escape what it sends.
        const char* caps[] = {"actions", "body", "body-markup", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "Notify") {
        // The &s strings point into parameters and are not freed. The actions iterator and the
        // hints are owned and are released below.
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        std::uint32_t replaces = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        std::string joined;
        const char* action = nullptr;
        while (g_variant_iter_loop(actions, "&s", &action)) joined += (joined.empty() ? "" : ",") + std::string(action);
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        // As a real server does: a replacement keeps the id of the notification it replaces.
        std::uint32_t id = replaces && service.open.contains(replaces) ? replaces : ++service.last_id;
        service.open.insert(id);
        say("NOTIFY " + std::to_string(id) + " " + std::to_string(replaces) + " " + app + "|" + summary + "|" + body +
            "|" + joined);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        std::uint32_t id = 0;
        g_variant_get(parameters, "(u)", &id);
        // Every CloseNotification is printed and answered, but NotificationClosed is sent only for
        // an id that was still open.
        say("CLOSE " + std::to_string(id));
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (service.open.erase(id))
            emit(service, "NotificationClosed", g_variant_new("(uu)", id, 3u));  // 3: closed by a call
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "nalvo-e2e", "Nalvo", "1", "1.2"));
    } else {
        // Any other method gets the standard UnknownMethod error, with the method name as its
        // message.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// Any read status but a normal line, end of input or an error, quits the loop. INVOKE sends
// ActionInvoked for the given id whether or not it is open, and a non-numeric id parses as 0.
gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
    auto& service = *static_cast<Service*>(data);
    gchar* text = nullptr;
    if (g_io_channel_read_line(channel, &text, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(service.loop);
        return G_SOURCE_REMOVE;
    }
    // Removes the trailing newline and other whitespace before the verb is matched.
    std::string line = g_strchomp(text);
    g_free(text);
    if (line.starts_with("INVOKE ")) {
        auto id = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 7, nullptr, 10));
        emit(service, "ActionInvoked", g_variant_new("(us)", id, "default"));
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

int main() {
    Service service;
    service.loop = g_main_loop_new(nullptr, FALSE);
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
    if (!node) {
        say(std::string("FAILED ") + error->message);
        return 1;
    }
    service.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!service.bus) {
        say(std::string("FAILED ") + error->message);
        return 1;
    }
    // Only method calls are handled, and the interface has no properties to get or set.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    if (!g_dbus_connection_register_object(service.bus, kPath, node->interfaces[0], &vtable, &service, nullptr,
                                           &error)) {
        say(std::string("FAILED ") + error->message);
        return 1;
    }
    // The object is in place before the name is ours, so no call finds the name without it.
    g_bus_own_name_on_connection(
        service.bus, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer) { say("OWNED"); },
        [](GDBusConnection*, const char*, gpointer data) {
            // The name was asked for without queueing, so this runs at once if another owner holds
            // it, and also if the name is lost later. Either way the service stops.
            say("LOST");
            g_main_loop_quit(static_cast<Service*>(data)->loop);
        },
        &service, nullptr);
    // Watches stdin, fd 0. Hang-up and error also call on_stdin, whose read then fails and quits
    // the loop.
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &service);
    g_main_loop_run(service.loop);
    // Runs only after the loop has quit, on stdin ending or the name being lost.
    g_io_channel_unref(in);
    g_dbus_node_info_unref(node);
    g_object_unref(service.bus);
    g_main_loop_unref(service.loop);
    return 0;
}
