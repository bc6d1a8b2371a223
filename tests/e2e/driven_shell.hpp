#pragma once
// The shell as start-up assembles it (its command table, modules, windows and quick-capture
// review windows), with one difference: every window's page comes from a bundle of the
// driver's instead of the web application, so the driver can run the shell's own commands in
// it. Two additions, for the driver only:
//
//   stdin:  EMIT_TO <label> <event> <json payload>   an event to the windows with the label
//   stdout: REPORT <json>                            what a page passed to the report command
//                                                    ({report: <json>})
//           NATIVE_HELD <id>, NATIVE_END <id> <how>  a native request whose identifier starts
//                                                    with "e2e-held", held until it is cancelled
// The page-reload limit's clock stands still.
//
// The process ends when stdin closes, so a driver that dies leaves no shell behind.
#include <functional>
#include <string>

#include <platform/context.hpp>

#include "assets/asset_table.hpp"

namespace e2e {

// Runs the shell until it exits; returns only when the application could not be built.
// adjust, when given, changes the built context before the application takes it.
int run_driven_shell(int argc, char** argv, const nalvo::assets::AssetTable& pages, std::string report_command,
                     const std::function<void(platform::Context&)>& adjust = {});

} // namespace e2e
