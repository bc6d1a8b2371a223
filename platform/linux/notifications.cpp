// Toasts on the Linux desktop: the Windows Runtime emulation's notification centre is the
// freedesktop notification service; a click on a notification activates its toast.
#include <map>
#include <mutex>

#include <gio/gio.h>

#include <platform/win32_registry.hpp>
#include <platform/winrt_toast.hpp>

#include "desktop_impl.hpp"

namespace platform::linux_desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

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
        std::uint32_t replaces = 0;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, entry] : entries_)
                if (!shown.tag.empty() && entry.shown.tag == shown.tag && entry.shown.group == shown.group) replaces = id;
        }
        std::string title = shown.texts.empty() ? "" : shown.texts[0];
        std::string body = shown.texts.size() > 1 ? shown.texts[1] : "";
        if (markup_) {
            // A server that reads markup would take "<" and "&" in the text as tags.
            char* escaped = g_markup_escape_text(body.c_str(), -1);
            body = escaped;
            g_free(escaped);
        }
        const char* actions[] = {"default", "Open", nullptr};
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kService, kPath, kService, "Notify",
            g_variant_new("(susss^asa{sv}i)", "Nalvo", replaces, "", title.c_str(), body.c_str(), actions, nullptr, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
        if (!reply) {
            g_clear_error(&error);
            return false;
        }
        std::uint32_t id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        std::lock_guard lock(mutex_);
        if (replaces) entries_.erase(replaces);
        entries_[id] = {shown, std::move(toast)};
        return true;
    }

    bool clear(const std::string& app_id) override {
        GDBusConnection* bus = connect();
        if (!bus) return false;
        std::vector<std::uint32_t> ids;
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->second.shown.app_id == app_id) {
                    ids.push_back(it->first);
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto id : ids) {
            GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kService, "CloseNotification",
                                                          g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
                                                          nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        return true;
    }

private:
    struct Entry {
        winrt::ShownToast shown;
        std::shared_ptr<winrt::ToastNotification> toast;
    };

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
        GVariant* caps = g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetCapabilities", nullptr,
                                                     G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (caps) {
            GVariantIter* iter = nullptr;
            const char* cap = nullptr;
            g_variant_get(caps, "(as)", &iter);
            while (g_variant_iter_loop(iter, "&s", &cap))
                if (std::string_view(cap) == "body-markup") markup_ = true;
            g_variant_iter_free(iter);
            g_variant_unref(caps);
        }
        bus_ = bus;
        return bus_;
    }

    static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<FreedesktopToasts*>(data);
        std::string name = signal;
        std::uint32_t id = 0;
        std::shared_ptr<winrt::ToastNotification> toast;
        if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
            const char* action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            std::lock_guard lock(self->mutex_);
            if (auto found = self->entries_.find(id); found != self->entries_.end()) toast = found->second.toast;
        } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
            std::uint32_t reason = 0;
            g_variant_get(parameters, "(uu)", &id, &reason);
            std::lock_guard lock(self->mutex_);
            self->entries_.erase(id);
        }
        if (toast) toast->Activate();
    }

    LinuxDesktop& desktop_;
    std::mutex connect_mutex_;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    bool markup_ = false;
    std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;
};

} // namespace

void LinuxDesktop::install_windows_emulation() {
    toast_host_ = std::make_shared<FreedesktopToasts>(*this);
    winrt::emulation::install_host(toast_host_);
    // The per-user registry keeps its keys beside the user's other configuration.
    win32::registry_emulation::use_file(std::filesystem::path(g_get_user_config_dir()) / "nalvo-registry" / "HKCU.json");
}

} // namespace platform::linux_desktop
