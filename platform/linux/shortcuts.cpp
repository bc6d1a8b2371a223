/*
 * Global keyboard shortcuts on X11. A shortcut's key token becomes a keycode, which is grabbed on
 * the root window in every lock-key combination, and a GDK filter turns matching presses into
 * pressed events for the desktop's sink. Registration and removal run on the loop thread, where
 * the grab list lives, while a list of shortcut texts under a mutex answers is_registered from any
 * thread. Each press starts a watcher thread that polls the key on its own display connection and
 * reports the release; the destructor stops and joins these threads.
 */
#include <chrono>

#include "x11.hpp"

#include "desktop_impl.hpp"
#include "protocol.hpp"

namespace platform::linux_desktop {

namespace {

// The keysym of a platform::Shortcut key token; 0 for an unknown one.
KeySym keysym_for(std::string_view key) {
    // Named tokens are matched first, by exact text; single letters and digits fall through to the
    // arithmetic below.
    static const std::pair<std::string_view, KeySym> named[] = {{"Escape", XK_Escape},
                                                                {"Backspace", XK_BackSpace},
                                                                {"Tab", XK_Tab},
                                                                {"Enter", XK_Return},
                                                                {"Space", XK_space},
                                                                {"ArrowUp", XK_Up},
                                                                {"ArrowDown", XK_Down},
                                                                {"ArrowLeft", XK_Left},
                                                                {"ArrowRight", XK_Right},
                                                                {"Home", XK_Home},
                                                                {"End", XK_End},
                                                                {"-", XK_minus},
                                                                {"=", XK_equal},
                                                                {"[", XK_bracketleft},
                                                                {"]", XK_bracketright},
                                                                {";", XK_semicolon},
                                                                {"'", XK_apostrophe},
                                                                {"`", XK_grave},
                                                                {"\\", XK_backslash},
                                                                {",", XK_comma},
                                                                {".", XK_period},
                                                                {"/", XK_slash},
                                                                {"F1", XK_F1},
                                                                {"F2", XK_F2},
                                                                {"F3", XK_F3},
                                                                {"F4", XK_F4},
                                                                {"F5", XK_F5},
                                                                {"F6", XK_F6},
                                                                {"F7", XK_F7},
                                                                {"F8", XK_F8},
                                                                {"F9", XK_F9},
                                                                {"F10", XK_F10},
                                                                {"F11", XK_F11},
                                                                {"F12", XK_F12}};
    for (const auto& [name, sym] : named)
        if (key == name) return sym;
    if (key.size() == 1) {
        char c = key[0];
        if (c >= '0' && c <= '9') return XK_0 + (c - '0');
        // Upper and lower letters both give the lowercase keysym: "Q" is XK_a + 16, which is XK_q;
        // Shift comes from the modifiers, not from the key.
        if (c >= 'A' && c <= 'Z') return XK_a + (c - 'A');
        if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
    }
    return 0;
}

unsigned modifiers_of(const Shortcut& s) {
    return (s.ctrl ? ControlMask : 0) | (s.alt ? Mod1Mask : 0) | (s.shift ? ShiftMask : 0) | (s.super ? Mod4Mask : 0);
}

// NumLock (Mod2) and CapsLock must not stop the shortcut, so each is grabbed in every combination.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// Only these four bits of an event's state are compared, so lock bits drop out: Control|Mod2
// masked gives Control, which matches a Ctrl grab.
constexpr unsigned kRelevant = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
}

} // namespace

LinuxShortcuts::LinuxShortcuts(LinuxDesktop& desktop) : desktop_(desktop) {}

// Every watcher checks the stopping flag between 50 ms sleeps, so these joins end soon after the
// flag is set; the lock keeps pressed from adding a watcher meanwhile.
LinuxShortcuts::~LinuxShortcuts() {
    stopping_->store(true);
    std::lock_guard lock(watchers_mutex_);
    for (auto& watcher : watchers_) watcher.thread.join();
}

Status LinuxShortcuts::register_shortcut(const Shortcut& shortcut) {
    return desktop_.loop().call_status([this, shortcut]() -> Status {
        auto text = shortcut.to_string();
        // A shortcut that is already grabbed succeeds again without a second grab, so duplicates
        // never pile up in grabs_ or registered_.
        for (const auto& grab : grabs_)
            if (grab.shortcut == shortcut) return ok();
        Display* x = x_display();
        if (!x) return fail("global shortcuts need an X11 display");
        KeySym sym = keysym_for(shortcut.key);
        // A token that keysym_for does not know gives keysym 0 and so keycode 0, which is reported
        // the same way as a key missing from the keyboard.
        KeyCode code = sym ? XKeysymToKeycode(x, sym) : 0;
        if (!code) return fail("Couldn't register " + text + ": the key is not on this keyboard");
        GdkDisplay* display = gdk_display_get_default();
        ::Window root = DefaultRootWindow(x);
        // Grab errors arrive asynchronously; the trap collects them, and XSync makes the server
        // process all four grabs before the pop reads the error.
        gdk_x11_display_error_trap_push(display);
        for (unsigned variant : kLockVariants)
            XGrabKey(x, code, modifiers_of(shortcut) | variant, root, False, GrabModeAsync, GrabModeAsync);
        XSync(x, False);
        int error = gdk_x11_display_error_trap_pop(display);
        Grab grab{shortcut, code, modifiers_of(shortcut), std::make_shared<std::atomic<bool>>(false)};
        if (error) {
            // Some of the four variants may have been grabbed before the error, so all are
            // released before failing; BadAccess means another client already holds that
            // combination.
            ungrab(grab);
            if (error == BadAccess) return fail("HotKey already registered: another program holds " + text);
            return fail("Couldn't register " + text + ": X error " + std::to_string(error));
        }
        // The filter is installed on the first successful grab, for events of every window (null
        // window).
        if (!filter_installed_) {
            gdk_window_add_filter(nullptr, &LinuxShortcuts::filter, this);
            filter_installed_ = true;
        }
        grabs_.push_back(std::move(grab));
        std::lock_guard lock(mutex_);
        registered_.push_back(text);
        return ok();
    });
}

void LinuxShortcuts::ungrab(const Grab& grab) {
    Display* x = x_display();
    if (!x) return;
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    // Errors are trapped and ignored here, since a variant that was never grabbed may fail to
    // ungrab.
    for (unsigned variant : kLockVariants) XUngrabKey(x, grab.keycode, grab.modifiers | variant, DefaultRootWindow(x));
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
}

Status LinuxShortcuts::unregister(const Shortcut& shortcut) {
    return desktop_.loop().call_status([this, shortcut]() -> Status {
        // Removes and ungrabs every grab equal to the shortcut; an unknown shortcut is not an
        // error. A watcher of a removed grab holds its own copies and still reports the release.
        std::erase_if(grabs_, [&](const Grab& grab) {
            if (!(grab.shortcut == shortcut)) return false;
            ungrab(grab);
            return true;
        });
        std::lock_guard lock(mutex_);
        std::erase(registered_, shortcut.to_string());
        return ok();
    });
}

Status LinuxShortcuts::unregister_all() {
    return desktop_.loop().call_status([this]() -> Status {
        for (const auto& grab : grabs_) ungrab(grab);
        grabs_.clear();
        std::lock_guard lock(mutex_);
        registered_.clear();
        return ok();
    });
}

bool LinuxShortcuts::is_registered(const Shortcut& shortcut) const {
    std::lock_guard lock(mutex_);
    return std::find(registered_.begin(), registered_.end(), shortcut.to_string()) != registered_.end();
}

// Sees X events before GDK handles them. A press with a grab's keycode and exactly its relevant
// modifiers is consumed, so Ctrl+Shift+K does not fire a Ctrl+K grab.
GdkFilterReturn LinuxShortcuts::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<LinuxShortcuts*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
    for (auto& grab : self->grabs_) {
        if (event->xkey.keycode == grab.keycode && (event->xkey.state & kRelevant) == grab.modifiers) {
            self->pressed(grab);
            return GDK_FILTER_REMOVE;
        }
    }
    return GDK_FILTER_CONTINUE;
}

void LinuxShortcuts::pressed(Grab& grab) {
    // Key repeat sends more presses while the key is held: one press per hold.
    if (grab.held->exchange(true)) return;
    if (auto* sink = desktop_.sink()) sink->on_shortcut(grab.shortcut, ShortcutState::pressed);

    std::string display_name = DisplayString(x_display());
    auto held = grab.held;
    auto stopping = stopping_;
    auto shortcut = grab.shortcut;
    unsigned keycode = grab.keycode;
    LinuxDesktop* desktop = &desktop_;
    std::lock_guard lock(watchers_mutex_);
    // Finished watchers are joined and dropped here, so the list grows only by threads that are
    // still watching.
    std::erase_if(watchers_, [](Watcher& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The release watcher asks the server for the key's state every 50 ms on a connection
    // of its own, so it never touches GDK's.
    std::thread thread([=] {
        // If this connection fails to open, the loop is skipped and the release is reported at
        // once.
        Display* own = XOpenDisplay(display_name.c_str());
        while (own && !stopping->load()) {
            char keys[32];
            XQueryKeymap(own, keys);
            // XQueryKeymap fills a 256-bit map with one bit per keycode: keycode 38 is byte 4, bit
            // 6. A clear bit means the key is up.
            if (!(keys[keycode / 8] & (1 << (keycode % 8)))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (own) XCloseDisplay(own);
        held->store(false);
        // Once stopping is set, no release is reported, though held is still cleared.
        if (!stopping->load())
            if (auto* sink = desktop->sink()) sink->on_shortcut(shortcut, ShortcutState::released);
        // done is set last, so a later join in pressed or in the destructor waits only for the
        // thread to return.
        done->store(true);
    });
    watchers_.push_back(Watcher{std::move(thread), done});
}

} // namespace platform::linux_desktop
