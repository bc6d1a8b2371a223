// A shell killed while clipboard_write stages a file: over the folders given as its argument,
// it writes one file of the given size, and the first write below the staging folder puts half
// of the bytes on disk before the process is killed. Ends with 1 when it was not killed.
#include <cstdio>
#include <string>

#include <platform/url.hpp>

#include "support/file_faults.hpp"
#include "support/shell_fixture.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    nalvo::testing::ShellFixture shell(argv[1], {"nalvo-desktop"});
    if (!shell.start()) return 3;
    shell.app().blocking_pool().wait_idle();  // the start's own pruning
    const std::size_t size = std::stoull(argv[2]);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131);
    platform::Json file{{"name", "photo.png"}, {"mimeType", "image/png"}, {"base64", platform::base64_encode(bytes)}};
    nalvo::testing::file_faults::kill_in_write_below(shell.app().paths().cache / "clipboard", size / 2);
    auto answer = shell.invoke("main", "clipboard_write", {{"content", {{"items", {{{"files", {file}}}}}}}});
    std::fprintf(stderr, "not killed: %s\n", nalvo::testing::is_error(answer) ? "failed" : "written");
    return 1;
}
