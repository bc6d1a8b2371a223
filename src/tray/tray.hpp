#pragma once
#include <string>

#include <platform/app.hpp>

namespace nalvo {

// The tray's quick-capture item, kept so that saving a new shortcut can relabel it.
struct QuickCaptureMenuItem {
    std::string id = "quick-capture";
    platform::Status set_text(platform::App& app, const std::string& text) const {
        return app.tray().set_item_label(id, text);
    }
};

inline constexpr const char* kCheckForUpdatesLabel = "Check for Updates\u2026";

std::string quick_capture_label(const std::string& display_name);

// Builds the menu and the icon and stores the quick-capture item as managed state.
platform::Status build_tray(platform::App& app);
void handle_tray_menu_event(platform::App& app, const std::string& item_id);
void handle_tray_icon_event(platform::App& app, const platform::TrayIconEvent& event);

} // namespace nalvo
