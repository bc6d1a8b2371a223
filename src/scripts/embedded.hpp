/*
 * Declares the byte arrays and lengths that the build links into the executable, and wraps each
 * pair in a string_view so they can be read without copying. The separate size symbols bound each
 * view, so a terminating zero is not relied on and binary data such as the PNG keeps every byte.
 */
#pragma once
// Files the build embeds in the executable.
#include <string_view>

extern "C" {
extern const char page_api_script[];
extern const unsigned long page_api_script_size;
extern const char opener_links_script[];
extern const unsigned long opener_links_script_size;
extern const char shell_script[];
extern const unsigned long shell_script_size;
extern const char quick_bridge_script[];
extern const unsigned long quick_bridge_script_size;
extern const char window_icon_png[];
extern const unsigned long window_icon_png_size;
}

namespace nalvo::scripts {

inline std::string_view page_api() { return {page_api_script, page_api_script_size}; }
inline std::string_view opener_links() { return {opener_links_script, opener_links_script_size}; }
inline std::string_view shell() { return {shell_script, shell_script_size}; }
inline std::string_view quick_bridge() { return {quick_bridge_script, quick_bridge_script_size}; }
inline std::string_view window_icon_png() { return {::window_icon_png, window_icon_png_size}; }

} // namespace nalvo::scripts
