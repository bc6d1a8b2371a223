/*
 * Writes, removes and checks a desktop entry named after the identifier in an autostart folder.
 * enable builds the Exec line with desktop_exec_line, which quotes each argument by the
 * desktop-entry Exec rules and then applies the string-value escape over the result.
 */
#include <system_error>

#include <platform/autostart.hpp>
#include <platform/files.hpp>

namespace platform {

// For example, the argument a\b is not plain, so it is quoted as "a\\b", and the second escape
// then doubles both backslashes into four.
std::string desktop_exec_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += ' ';
        // An empty argument is never plain, so it is written as a pair of quotes.
        bool plain = !arg.empty();
        for (char c : arg)
            if (!(std::isalnum(static_cast<unsigned char>(c)) ||
                  std::string_view("-_./=,:+@").find(c) != std::string_view::npos))
                plain = false;
        std::string quoted;
        for (char c : arg) {
            // A percent sign is doubled whether or not the argument is quoted.
            if (c == '%') {
                quoted += "%%";  // field codes are expanded by the launcher
                continue;
            }
            if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
            quoted += c;
        }
        if (!plain) quoted = '"' + quoted + '"';
        // The string-value escape is applied on top of the quoting rule: every backslash doubles.
        for (char c : quoted) {
            if (c == '\\') line += "\\\\";
            else if (c == '\n') line += "\\n";
            else line += c;
        }
    }
    return line;
}

XdgAutostart::XdgAutostart(std::filesystem::path autostart_dir, std::string identifier, std::string name,
                           std::filesystem::path executable, std::vector<std::string> args)
    : dir_(std::move(autostart_dir)), identifier_(std::move(identifier)), name_(std::move(name)),
      executable_(std::move(executable)), args_(std::move(args)) {}

std::filesystem::path XdgAutostart::entry_path() const { return dir_ / (identifier_ + ".desktop"); }

Status XdgAutostart::enable() {
    std::error_code error;
    // The folder is created first, since the entry cannot be written into a missing one.
    std::filesystem::create_directories(dir_, error);
    if (error) return fail(error.message());
    std::vector<std::string> argv{executable_.string()};
    argv.insert(argv.end(), args_.begin(), args_.end());
    auto entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name_ + "\nExec=" + desktop_exec_line(argv) +
                 "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return replace_file(entry_path(), entry);
}

Status XdgAutostart::disable() {
    std::error_code error;
    // Removing an entry that does not exist reports no error, so disabling twice succeeds.
    std::filesystem::remove(entry_path(), error);
    if (error) return fail(error.message());
    return ok();
}

Result<bool> XdgAutostart::is_enabled() {
    std::error_code error;
    bool exists = std::filesystem::exists(entry_path(), error);
    if (error) return fail(error.message());
    return exists;
}

} // namespace platform
