#pragma once
// The shell on the headless desktop with helpers that act as another program on the
// clipboard and read back what the shell placed there.
#include <filesystem>
#include <optional>
#include <string>

#include <platform/win32_clipboard.hpp>

#include "support/shell_fixture.hpp"

namespace nalvo::testing {

class ClipboardShell {
public:
    ClipboardShell();
    ~ClipboardShell();

    platform::CommandAnswer read();
    platform::CommandAnswer write(const platform::Json& content);

    // Another program's copy: empties the clipboard and sets the formats in turn.
    void place(std::initializer_list<std::pair<platform::win32::UINT, std::string>> formats);
    // The bytes of a format as another program would read them; none when absent.
    std::optional<std::string> format(platform::win32::UINT format);
    platform::win32::UINT registered(const char* name);

    ShellFixture shell;
};

std::string utf16z(std::u16string_view units);
std::string read_file(const std::filesystem::path& path);

} // namespace nalvo::testing
