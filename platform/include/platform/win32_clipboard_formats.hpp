#pragma once
// The byte layouts of the Win32 clipboard formats that carry data to and from other programs'
// clipboards: CF_UNICODETEXT, "HTML Format" (CF_HTML) and CF_HDROP. Pure functions.
#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// CF_UNICODETEXT: the text's UTF-16LE units and one NUL unit.
std::string unicode_text_bytes(std::string_view utf8);
// The text of CF_UNICODETEXT bytes up to the first NUL unit, as UTF-8.
std::string text_of_unicode_bytes(std::string_view bytes);

// "HTML Format" for HTML that another program offered (UTF-8, or UTF-16 with a byte order
// mark). The fragment is the part between its own StartFragment and EndFragment comments,
// else the body's contents, else the whole text, which is then wrapped in a document.
std::string html_format_of(std::string_view html);
// The fragment of an "HTML Format" document as UTF-8: by its StartFragment and EndFragment
// offsets, else between the fragment comments, else from the first tag.
std::string fragment_of_html_format(std::string_view document);

// CF_HDROP: a DROPFILES header naming wide paths, each path with its NUL, one more NUL.
std::string dropfiles_of(const std::vector<std::string>& utf8_paths);
// The paths of a DROPFILES block, wide or not; none when the block is malformed.
std::vector<std::u16string> paths_of_dropfiles(std::string_view block);

} // namespace platform::win32
