#pragma once
// The one entry through which pages reach the shell's own commands.
#include <string_view>

#include <platform/app.hpp>

namespace nalvo {

// False when the name is not one of the shell's commands (the framework then answers
// "Command … not found").
bool handle_invoke(platform::App& app, platform::CommandRequest& request);

// How a command runs: inline on the event-loop thread, or as a task of the runtime.
enum class CommandRun { inline_, task };

struct CommandEntry {
    std::string_view name;
    CommandRun run;
    // Takes the arguments, runs the body and answers.
    void (*body)(platform::App& app, platform::CommandRequest& request);
};

// The shell's 42 commands, in table order.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

} // namespace nalvo
