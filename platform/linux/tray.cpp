// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, over GDBus.
// Everything runs on the loop thread: objects are registered there, so GDBus calls the
// handlers there too.
#include <cstdio>

#include <gio/gio.h>
#include <unistd.h>

#include "desktop_impl.hpp"
#include "protocol.hpp"

namespace platform::linux_desktop {

namespace {

// The item's interface is registered at this path; the watcher is told only the bus name, and
// hosts are expected to look for the item here.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Used both as the bus name to watch and call, and as the interface name of
// RegisterStatusNotifierItem.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// start() registers interfaces[0] as the item and interfaces[1] as the menu, so the item interface
// must stay first in this XML and the dbusmenu interface second.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

} // namespace

// Publishes one tray icon on the session bus. Menu ids follow the spec's order: id 0 is the root,
// and spec_.menu[i] is id i + 1, so the third entry is id 3.
class StatusNotifierTray {
public:
    // Nothing is published until start() runs.
    explicit StatusNotifierTray(TraySpec tray_spec) : spec_(std::move(tray_spec)) {}
    // Each id stays zero until start() obtains it, so this undoes only the steps a start()
    // reached, including one that failed part way.
    ~StatusNotifierTray() {
        if (watch_id_) g_bus_unwatch_name(watch_id_);
        if (owner_id_) g_bus_unown_name(owner_id_);
        if (bus_) {
            if (item_id_) g_dbus_connection_unregister_object(bus_.get(), item_id_);
            if (menu_id_) g_dbus_connection_unregister_object(bus_.get(), menu_id_);
        }
        if (node_) g_dbus_node_info_unref(node_);
    }

    // Must run on the loop thread, because GDBus calls the handlers registered here on the thread
    // that registered them.
    Status start() {
        GError* error = nullptr;
        bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        // No session bus is not an error: the app runs on without a tray icon, and set_label still
        // updates spec_.
        if (!bus_) {
            std::fprintf(stderr, "[nalvo3-desktop] no session bus, so no tray icon: %s\n", error ? error->message : "");
            g_clear_error(&error);
            return ok();
        }
        node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        if (!node_) return take_error("tray interface", error);
        // The vtables are static and shared by every tray; the `this` passed as user data tells
        // the handlers which tray is called. The tray must stay alive while registered, which the
        // destructor's unregistering keeps.
        static const GDBusInterfaceVTable item_vtable = {
            &StatusNotifierTray::item_call, &StatusNotifierTray::item_property, nullptr, {}};
        static const GDBusInterfaceVTable menu_vtable = {
            &StatusNotifierTray::menu_call, &StatusNotifierTray::menu_property, nullptr, {}};
        item_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, node_->interfaces[0], &item_vtable, this,
                                                     nullptr, &error);
        if (!item_id_) return take_error("tray item", error);
        menu_id_ = g_dbus_connection_register_object(bus_.get(), kMenuPath, node_->interfaces[1], &menu_vtable, this,
                                                     nullptr, &error);
        if (!menu_id_) return take_error("tray menu", error);
        // The counter makes a second tray in the same process take a new name: with pid 4242, the
        // first is org.kde.StatusNotifierItem-4242-1 and the next is -2.
        static int counter = 0;
        bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        // No acquired or lost callbacks are given, so a name that cannot be owned goes unreported.
        owner_id_ = g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                 nullptr, this, nullptr);
        // A tray host may come and go; register with every watcher that appears.
        watch_id_ = g_bus_watch_name_on_connection(bus_.get(), kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &StatusNotifierTray::watcher_appeared,
                                                   &StatusNotifierTray::watcher_vanished, this, nullptr);
        // The watcher is called later, from watcher_appeared, so ok() here does not mean a host
        // shows the icon yet.
        return ok();
    }

    // Searches by id and skips separators. The dbusmenu id is the index plus one, so the entry at
    // index 2 is announced as id 3. Each change raises revision_, which GetLayout reports.
    Status set_label(const std::string& item_id, const std::string& label) {
        for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
            if (spec_.menu[i].id != item_id || spec_.menu[i].separator) continue;
            spec_.menu[i].label = label;
            ++revision_;
            // Without a bus, only spec_ changes; there is nobody to notify.
            if (bus_) {
                GVariantBuilder props;
                g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
                // Escaped the same way as in item_properties, so a host sees the same text whether
                // it reads the update or fetches the layout.
                g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(escape_menu_label(label).c_str()));
                GVariantBuilder updated;
                g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
                g_variant_builder_add(&updated, "(ia{sv})", static_cast<gint32>(i + 1), &props);
                emit_menu_signal("ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
                // Parent 0 with the new revision tells hosts that the layout under the root has
                // changed.
                emit_menu_signal("LayoutUpdated", g_variant_new("(ui)", revision_, 0));
            }
            return ok();
        }
        return fail("no menu item " + item_id);
    }

private:
    // Accepts a null error. It frees the error and turns its message into a failed Status.
    Status take_error(const char* what, GError* error) {
        std::string text =
            std::string("could not publish the ") + what + ": " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return fail(text);
    }

    // A null destination broadcasts the signal to every listener on the bus.
    void emit_menu_signal(const char* name, GVariant* args) {
        g_dbus_connection_emit_signal(bus_.get(), nullptr, kMenuPath, "com.canonical.dbusmenu", name, args, nullptr);
    }

    // Runs each time the watcher name gets an owner, including at start when a watcher already
    // exists, so a restarted tray host gets the item again. The call is fire-and-forget, and its
    // reply is ignored.
    static void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, nullptr, nullptr);
    }

    // Also runs at start when no watcher exists. The message is printed once per tray, however
    // often hosts come and go.
    static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        if (self->told_no_watcher_) return;
        self->told_no_watcher_ = true;
        std::fprintf(
            stderr,
            "[nalvo3-desktop] no StatusNotifierWatcher on the session bus: the tray icon waits for a tray host\n");
    }

    // Sends a pixmap only when the byte count matches width × height × 4; for example, a 2×2 icon
    // needs 16 bytes. Otherwise the array is empty.
    GVariant* icon_pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        if (spec_.icon &&
            spec_.icon->rgba.size() == static_cast<std::size_t>(spec_.icon->width) * spec_.icon->height * 4) {
            // ARGB32 in network byte order.
            std::vector<std::uint8_t> argb(spec_.icon->rgba.size());
            // Each RGBA pixel is reordered to ARGB: (r=255, g=0, b=0, a=128) becomes bytes 128,
            // 255, 0, 0.
            for (std::size_t p = 0; p + 3 < argb.size(); p += 4) {
                argb[p] = spec_.icon->rgba[p + 3];
                argb[p + 1] = spec_.icon->rgba[p];
                argb[p + 2] = spec_.icon->rgba[p + 1];
                argb[p + 3] = spec_.icon->rgba[p + 2];
            }
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(spec_.icon->width),
                                  static_cast<gint32>(spec_.icon->height), bytes);
        }
        return g_variant_builder_end(&list);
    }

    // The title falls back to the spec's id when the tooltip is empty. A name not listed here
    // returns null.
    static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        std::string_view property = name;
        const std::string& title = self->spec_.tooltip.empty() ? self->spec_.id : self->spec_.tooltip;
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(self->spec_.id.c_str());
        if (property == "Title") return g_variant_new_string(title.c_str());
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        // An empty icon name points hosts to IconPixmap; without an icon, a generic themed icon is
        // named.
        if (property == "IconName") return g_variant_new_string(self->spec_.icon ? "" : "application-x-executable");
        if (property == "IconPixmap") return self->icon_pixmaps();
        // ToolTip is (icon name, pixmaps, title, description): only the title is filled in, with
        // the same text as Title.
        if (property == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 title.c_str(), "");
        if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (property == "Menu") return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    // Every activation is reported as a click with the button up, whatever button the host saw.
    void icon_event(TrayIconEvent::Button button) {
        if (spec_.on_icon)
            spec_.on_icon(TrayIconEvent{TrayIconEvent::Kind::click, button, TrayIconEvent::ButtonState::up});
    }

    // Replies before the app's callback runs, so the host is not held up by it. Scroll and any
    // other method get an empty reply and no event.
    static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        std::string_view name = method;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // A left click is Activate; the host shows the menu itself from the Menu property.
        if (name == "Activate") self->icon_event(TrayIconEvent::Button::left);
        else if (name == "SecondaryActivate") self->icon_event(TrayIconEvent::Button::middle);
        else if (name == "ContextMenu") self->icon_event(TrayIconEvent::Button::right);
    }

    // The index must already be valid: 0 gives the root's properties, and index i gives
    // spec_.menu[i - 1].
    GVariant* item_properties(std::size_t index) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (index == 0) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else {
            const auto& item = spec_.menu[index - 1];
            if (item.separator) {
                g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
            } else {
                g_variant_builder_add(&props, "{sv}", "label",
                                      g_variant_new_string(escape_menu_label(item.label).c_str()));
                g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
                g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
            }
        }
        return g_variant_builder_end(&props);
    }

    // Only the root has children, and each child is built with depth - 1. For example, with three
    // items, depth -1 gives the root and all three items, while depth 0 gives the root alone.
    // Asking for an item id returns that item with no children.
    GVariant* layout(std::size_t index, int depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (index == 0 && depth != 0)
            for (std::size_t i = 1; i <= spec_.menu.size(); ++i)
                g_variant_builder_add(&children, "v", layout(i, depth - 1));
        return g_variant_new("(i@a{sv}av)", static_cast<gint32>(index), item_properties(index), &children);
    }

    // Valid ids run from 0, the root, up to the menu's size: with three items, that is 0 to 3.
    bool valid(gint32 id) const { return id >= 0 && static_cast<std::size_t>(id) <= spec_.menu.size(); }

    // Only "clicked" on a real item reaches the app; the root and separators are ignored.
    void menu_event(gint32 id, std::string_view event) {
        if (event != "clicked" || id <= 0 || !valid(id)) return;
        const auto& item = spec_.menu[static_cast<std::size_t>(id) - 1];
        if (!item.separator && spec_.on_menu) spec_.on_menu(item.id);
    }

    static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        std::string_view name = method;
        if (name == "GetLayout") {
            gint32 parent = 0, depth = -1;
            // The requested property names are skipped, so every property of each node is
            // returned.
            g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
            if (!self->valid(parent)) return unknown_item(invocation, parent);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(u@(ia{sv}av))", self->revision_,
                                                                self->layout(static_cast<std::size_t>(parent), depth)));
        } else if (name == "GetGroupProperties") {
            // Ids out of range are left out of the answer, not reported as errors.
            GVariantIter* ids = nullptr;
            g_variant_get(params, "(ai@as)", &ids, nullptr);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 id;
            while (g_variant_iter_next(ids, "i", &id))
                if (self->valid(id))
                    g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(static_cast<std::size_t>(id)));
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        } else if (name == "GetProperty") {
            gint32 id = 0;
            const gchar* property = nullptr;
            // &s borrows the string from params, which stays alive while this call has not
            // replied.
            g_variant_get(params, "(i&s)", &id, &property);
            if (!self->valid(id)) return unknown_item(invocation, id);
            GVariant* props = self->item_properties(static_cast<std::size_t>(id));
            // props is floating; taking a reference and dropping it frees the dictionary, while
            // value holds a reference of its own.
            GVariant* value = g_variant_lookup_value(props, property, nullptr);
            g_variant_unref(g_variant_ref_sink(props));
            // A property the item lacks reads as an empty string, for example "type" on an item
            // that is not a separator.
            if (!value) value = g_variant_new_string("");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        } else if (name == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
            // Copied before replying: the reply gives up the invocation, and with it params, which
            // the borrowed name points into.
            std::string event_name = event;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // Runs after the reply, like the item's handlers, so the app's callback never delays
            // the host.
            self->menu_event(id, event_name);
        } else if (name == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            std::vector<std::pair<gint32, std::string>> clicked;
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id;
            const gchar* event;
            GVariant* payload;
            guint32 time;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &payload, &time)) {
                if (!self->valid(id)) g_variant_builder_add(&errors, "i", id);
                else clicked.emplace_back(id, event);
                // The "v" payload comes out as a new reference, which is dropped here for each
                // event.
                g_variant_unref(payload);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
            for (const auto& [item, text] : clicked) self->menu_event(item, text);
        } else if (name == "AboutToShow") {
            // The menu is never rebuilt on opening; hosts learn of changes through the signals
            // that set_label sends.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            // Methods not in the introspection XML are refused with a standard D-Bus error.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    // Replies with InvalidArgs naming the id, for example "no menu item 7" when the menu has fewer
    // items.
    static void unknown_item(GDBusMethodInvocation* invocation, gint32 id) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   ("no menu item " + std::to_string(id)).c_str());
    }

    // Reads no tray state, so it needs no user data.
    static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer) {
        std::string_view property = name;
        if (property == "Version") return g_variant_new_uint32(3);
        if (property == "TextDirection") return g_variant_new_string("ltr");
        if (property == "Status") return g_variant_new_string("normal");
        if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    // Menu labels are held here and can change through set_label; the rest is read as created.
    TraySpec spec_;
    GRef<GDBusConnection> bus_;
    // Freed last in the destructor, after the objects that used its interfaces are unregistered.
    GDBusNodeInfo* node_ = nullptr;
    // Zero means the matching step of start() was not reached; the destructor relies on this.
    guint item_id_ = 0;
    guint menu_id_ = 0;
    guint owner_id_ = 0;
    guint watch_id_ = 0;
    // Starts at 1 and rises by one with each label change.
    guint32 revision_ = 1;
    std::string bus_name_;
    // Stops the no-watcher message from being repeated.
    bool told_no_watcher_ = false;
};

LinuxTray::LinuxTray(LinuxDesktop& desktop) : desktop_(desktop) {}

LinuxTray::~LinuxTray() = default;

// Built and started on the loop thread. item_ is set only when start() succeeds; otherwise the new
// tray is destroyed, which unregisters whatever it had published.
Status LinuxTray::create(TraySpec tray_spec) {
    return desktop_.loop().call_status([this, tray_spec = std::move(tray_spec)]() mutable -> Status {
        auto item = std::make_unique<StatusNotifierTray>(std::move(tray_spec));
        NALVO_TRY(item->start());
        item_ = std::move(item);
        return ok();
    });
}

// Fails with "no tray" until create has succeeded. The label change itself also runs on the loop
// thread.
Status LinuxTray::set_item_label(const std::string& item_id, const std::string& label) {
    return desktop_.loop().call_status([this, item_id, label]() -> Status {
        if (!item_) return fail("no tray");
        return item_->set_label(item_id, label);
    });
}

} // namespace platform::linux_desktop
