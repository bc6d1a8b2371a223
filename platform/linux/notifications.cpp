// Toasts on the Linux desktop: the Windows Runtime emulation's notification centre is the
// freedesktop notification service; a click on a notification activates its toast.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include <platform/mutex.hpp>
#include <platform/win32_registry.hpp>
#include <platform/winrt_toast.hpp>

#include "desktop_impl.hpp"

namespace platform::linux_desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Notifications whose click still activates their toast. A service that keeps its
// notifications until the user dismisses them says nothing of the others, and each held toast
// costs its content and handlers: beyond these, the oldest are forgotten.
constexpr std::size_t kHeldNotifications = 128;

class FreedesktopToasts final : public winrt::ToastHost {
public:
    explicit FreedesktopToasts(LinuxDesktop& desktop) : desktop_(desktop) {}
    ~FreedesktopToasts() override {
        if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        if (bus_) g_object_unref(bus_);
    }

    winrt::NotificationSetting setting(const std::string&) override { return winrt::NotificationSetting::Enabled; }

    bool show(const winrt::ShownToast& shown, std::shared_ptr<winrt::ToastNotification> toast) override {
        GDBusConnection* bus = connect();
        if (!bus) return false;
        // Asked each time: the call starts a service that is not running yet, and the service
        // that answers may not be the one that answered last time.
        std::string server;
        bool markup = false;
        if (GVariant* caps = call_service(bus, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), server)) {
            GVariantIter* iter = nullptr;
            const char* cap = nullptr;
            g_variant_get(caps, "(as)", &iter);
            while (g_variant_iter_loop(iter, "&s", &cap))
                if (std::string_view(cap) == "body-markup") markup = true;
            g_variant_iter_free(iter);
            g_variant_unref(caps);
        }
        std::uint32_t replaces = 0;
        {
            auto entries = entries_.lock();
            if (!entries) return false;
            for (const auto& [key, entry] : **entries)
                if (!shown.tag.empty() && key.first == server && entry.shown.tag == shown.tag &&
                    entry.shown.group == shown.group)
                    replaces = key.second;
        }
        std::string title = shown.texts.empty() ? "" : shown.texts[0];
        std::string body = shown.texts.size() > 1 ? shown.texts[1] : "";
        if (markup) {
            // A server that reads markup would take "<" and "&" in the text as tags.
            char* escaped = g_markup_escape_text(body.c_str(), -1);
            body = escaped;
            g_free(escaped);
        }
        const char* actions[] = {"default", "Open", nullptr};
        GVariant* reply = call_service(
            bus, "Notify",
            g_variant_new("(susss^asa{sv}i)", "Nalvo", replaces, "", title.c_str(), body.c_str(), actions, nullptr, -1),
            G_VARIANT_TYPE("(u)"), server);
        if (!reply) return false;
        std::uint32_t id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        auto entries = entries_.lock();
        if (!entries) return false;
        if (replaces) (*entries)->erase({server, replaces});
        forget_other_servers(**entries, server);
        (**entries)[{server, id}] = {shown, std::move(toast)};
        // One service is left, whose ids only grow: the first entries are the oldest.
        while ((*entries)->size() > kHeldNotifications) (*entries)->erase((*entries)->begin());
        return true;
    }

    bool clear(const std::string& app_id) override {
        GDBusConnection* bus = connect();
        if (!bus) return false;
        // Only the running service's own ids are closed: another service has its own under the same numbers.
        std::string server;
        if (GVariant* owner =
                g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kService),
                                            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr)) {
            const char* name = nullptr;
            g_variant_get(owner, "(&s)", &name);
            server = name;
            g_variant_unref(owner);
        }
        std::vector<std::uint32_t> ids;
        {
            auto entries = entries_.lock();
            if (!entries) return false;
            forget_other_servers(**entries, server);
            for (auto it = (*entries)->begin(); it != (*entries)->end();) {
                if (it->second.shown.app_id == app_id) {
                    ids.push_back(it->first.second);
                    it = (*entries)->erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto id : ids) {
            std::string answered;
            if (GVariant* reply = call_service(bus, "CloseNotification", g_variant_new("(u)", id), nullptr, answered))
                g_variant_unref(reply);
        }
        return true;
    }

private:
    struct Entry {
        winrt::ShownToast shown;
        std::shared_ptr<winrt::ToastNotification> toast;
    };
    // A notification is known by the unique bus name of the service that gave it its id.
    using Key = std::pair<std::string, std::uint32_t>;

    // A call to the service; `server` becomes the unique name of the connection that
    // answered. The body of the answer, or none on an error or time-out.
    static GVariant* call_service(GDBusConnection* bus, const char* method, GVariant* parameters,
                                  const GVariantType* answer, std::string& server) {
        GDBusMessage* call = g_dbus_message_new_method_call(kService, kPath, kService, method);
        if (parameters) g_dbus_message_set_body(call, parameters);
        GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                                             3000, nullptr, nullptr, nullptr);
        g_object_unref(call);
        if (!reply) return nullptr;
        GVariant* body = nullptr;
        if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            if (const char* sender = g_dbus_message_get_sender(reply)) server = sender;
            body = g_dbus_message_get_body(reply);
            if (body && answer && !g_variant_is_of_type(body, answer)) body = nullptr;
            if (body) g_variant_ref(body);
            else if (!answer) body = g_variant_ref_sink(g_variant_new("()"));
        }
        g_object_unref(reply);
        return body;
    }

    using Entries = std::map<Key, Entry>;

    // The notifications of a service that no longer owns the name went with it.
    static void forget_other_servers(Entries& entries, const std::string& server) {
        std::erase_if(entries, [&](const auto& item) { return item.first.first != server; });
    }

    // The session bus, with the click and close signals subscribed on the loop thread so
    // they are delivered there.
    GDBusConnection* connect() {
        std::lock_guard lock(connect_mutex_);
        if (bus_) return bus_;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return nullptr;
        auto subscribed = desktop_.loop().call_status([this, bus]() -> Status {
            subscription_ = g_dbus_connection_signal_subscribe(bus, kService, kService, nullptr, kPath, nullptr,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, &FreedesktopToasts::on_signal,
                                                               this, nullptr);
            return ok();
        });
        if (!subscribed) {
            g_object_unref(bus);
            return nullptr;
        }
        bus_ = bus;
        return bus_;
    }

    static void on_signal(GDBusConnection*, const char* sender, const char*, const char*, const char* signal,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<FreedesktopToasts*>(data);
        std::string name = signal;
        std::uint32_t id = 0;
        std::shared_ptr<winrt::ToastNotification> toast;
        Key key{sender ? sender : "", 0};
        if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            const char* action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            key.second = id;
            if (auto entries = self->entries_.lock())
                if (auto found = (*entries)->find(key); found != (*entries)->end()) toast = found->second.toast;
        } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            std::uint32_t reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            key.second = id;
            if (auto entries = self->entries_.lock()) (*entries)->erase(key);
        }
        if (toast) toast->Activate();
    }

    LinuxDesktop& desktop_;
    std::mutex connect_mutex_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    Mutex<Entries> entries_;
};

} // namespace

void LinuxDesktop::install_windows_emulation() {
    toast_host_ = std::make_shared<FreedesktopToasts>(*this);
    winrt::emulation::install_host(toast_host_);
    clipboard_host_ = create_clipboard_bridge(loop_);
    win32::emulation::install_system_host(clipboard_host_);
    // The per-user registry keeps its keys beside the user's other configuration.
    win32::registry_emulation::use_file(std::filesystem::path(g_get_user_config_dir()) / "nalvo-registry" /
                                        "HKCU.json");
}

} // namespace platform::linux_desktop
