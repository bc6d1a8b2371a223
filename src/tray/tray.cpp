/*
 * Builds the system tray and routes its events. build_tray labels the quick-capture item with the
 * current shortcut's display name, installs menu and icon callbacks that forward to the two
 * handlers, and then manages a QuickCaptureMenuItem so the item can be relabeled later.
 */
#include "tray/tray.hpp"

#include "lib/run_events.hpp"
#include "quick_nalvo/quick_nalvo.hpp"
#include "shortcut/shortcut.hpp"
#include "updates/update_check.hpp"

namespace nalvo {

std::string quick_capture_label(const std::string& display_name) { return "Quick Capture (" + display_name + ")"; }

platform::Status build_tray(platform::App& app) {
    // Falls back to the default name when ShortcutState is not managed; a failed lock aborts
    // building the tray.
    std::string display_name = default_shortcut_config().displayName;
    if (auto state = app.state<ShortcutState>()) {
        auto config = NALVO_TRY(state->config.lock());
        display_name = config->displayName;
    }
    platform::TraySpec tray_spec;
    tray_spec.id = "main-tray";
    tray_spec.tooltip = "Nalvo";
    tray_spec.menu = {
        {"quick-capture", quick_capture_label(display_name), false},
        {"open", "Open Nalvo", false},
        {"nalvo-direct-update", kCheckForUpdatesLabel, false},
        {"", "", true},
        {"quit", "Quit", false},
    };
    tray_spec.icon = app.context().default_window_icon;
    // The callbacks hold a raw pointer, so app must outlive the tray.
    platform::App* target = &app;
    tray_spec.on_menu = [target](const std::string& id) { handle_tray_menu_event(*target, id); };
    tray_spec.on_icon = [target](const platform::TrayIconEvent& event) { handle_tray_icon_event(*target, event); };
    NALVO_TRY(app.tray().create(std::move(tray_spec)));
    app.manage(std::make_shared<QuickCaptureMenuItem>());
    return platform::ok();
}

void handle_tray_menu_event(platform::App& app, const std::string& item_id) {
    // Unknown ids, including the separator's empty one, are ignored.
    if (item_id == "quick-capture") {
        show_quick_nalvo(app);
    } else if (item_id == "open") {
        show_main_window(app);
    } else if (item_id == "quit") {
        app.exit(0);
    } else if (item_id == "nalvo-direct-update") {
        check_for_updates_interactive(app);
    }
}

void handle_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event) {
    // Only a left-button release on a click opens the main window.
    if (event.kind == platform::TrayIconEvent::Kind::click && event.button == platform::TrayIconEvent::Button::left &&
        event.state == platform::TrayIconEvent::ButtonState::up)
        show_main_window(app);
}

} // namespace nalvo
