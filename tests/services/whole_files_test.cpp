// Files written whole and files created new, with write failures injected into their system
// calls (support/file_faults.cpp is linked into this binary only), concurrent saves of one
// name and saves killed halfway.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <platform/autostart.hpp>
#include <platform/files.hpp>
#include <platform/win32_registry.hpp>

#include "downloads/downloads.hpp"
#include "shortcut/shortcut.hpp"
#include "support/file_bytes.hpp"
#include "support/file_faults.hpp"
#include "support/shell_fixture.hpp"
#include "updates/update_download.hpp"

namespace nalvo::testing {
namespace {

namespace faults = file_faults;
namespace fs = std::filesystem;
using platform::Json;

using test_support::file_bytes;

// Collects the file names of a folder's direct entries into a sorted set, so a test can compare
// what a folder holds before and after a write without depending on directory order.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// One whole-file writer under test: a label for traces, a function that writes a numbered version
// and answers its error text, and a function naming the file that write replaces; the version
// number changes the written bytes, so versions can be told apart on disk.
struct Writer {
    const char* name;
    // Writes a version of the file and answers the error text, if any.
    std::function<std::optional<std::string>(ShellFixture&, int version)> write;
    std::function<fs::path(ShellFixture&)> file;
    // Files besides the written one that a failure may leave (a fixed temporary name).
    std::set<std::string> allowed_leftovers;
};

// Maps a platform status to the optional error text the Writer table uses: empty on success, the
// status's error text otherwise.
std::optional<std::string> error_of(const platform::Status& status) {
    return status ? std::nullopt : std::optional<std::string>(status.error());
}

// Maps a shell command answer the same way, so library calls and invoked commands report failures
// in one form.
std::optional<std::string> answer_error(const platform::CommandAnswer& answer) {
    return is_error(answer) ? std::optional<std::string>(error_text(answer)) : std::nullopt;
}

// The table is built anew on each call, and every lambda takes the fixture by reference, so each
// pass writes into that fixture's own folders.
std::vector<Writer> writers() {
    return {
        {"autostart",
         [](ShellFixture& s, int version) {
             // The built-in command writes the entry; its name differs per version.
             platform::XdgAutostart entry(s.app().paths().autostart, s.app().config().identifier,
                                          "Nalvo " + std::to_string(version), "/opt/nalvo/nalvo", {"--minimized"});
             // Only version 1 uses the entry built above, so the file exists before the command
             // path is exercised; later versions go through the shell's autostart|enable command,
             // whose failure must come back as an error answer.
             if (version == 1) return error_of(entry.enable());
             return answer_error(s.invoke("main", "autostart|enable"));
         },
         [](ShellFixture& s) { return s.app().paths().autostart / (s.app().config().identifier + ".desktop"); },
         {}},
        {"registry",
         [](ShellFixture& s, int version) -> std::optional<std::string> {
             using namespace platform::win32;
             // Points the registry emulation at a file under this fixture's root, the same path
             // the file lambda below names, so the saves land in the file the test inspects.
             registry_emulation::use_file(s.root() / "registry" / "HKCU.json");
             HKEY key = 0;
             DWORD disposition = 0;
             auto created = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Nalvo", 0, nullptr, 0, KEY_SET_VALUE,
                                            nullptr, &key, &disposition);
             if (created != ERROR_SUCCESS) return "RegCreateKeyExW " + std::to_string(created);
             // Length and letter both come from the version: version 1 gives 1000 'b' characters,
             // version 2 gives 2000 'c', so each version leaves different contents.
             std::string value(1000 * version, static_cast<char>('a' + version));
             auto set = RegSetValueExW(key, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                                       static_cast<DWORD>(value.size()));
             // The key is closed before the set result is checked, so the early return on failure
             // does not leave the handle open.
             RegCloseKey(key);
             if (set != ERROR_SUCCESS) return "RegSetValueExW " + std::to_string(set);
             return std::nullopt;
         },
         [](ShellFixture& s) { return s.root() / "registry" / "HKCU.json"; },
         {}},
        {"shortcut settings",
         [](ShellFixture& s, int version) -> std::optional<std::string> {
             // keycode is 30 plus the version, 31 for version 1 and 32 for version 2, so each
             // saved settings file differs.
             Json config{{"keycode", 30 + version}, {"ctrlKey", true},  {"shiftKey", true},
                         {"altKey", false},         {"metaKey", false}, {"displayName", "v" + std::to_string(version)}};
             auto answer = json_value(s.invoke("main", "set_shortcut", {{"config", config}}));
             // This command reports its outcome inside the JSON answer: ok true on success, and
             // otherwise a reason string, defaulting to "no reason" when none is given.
             if (answer["ok"] == true) return std::nullopt;
             return answer.value("reason", std::string("no reason"));
         },
         [](ShellFixture& s) { return s.app().paths().roaming_data / "quick-nalvo-shortcut.json"; },
         // Its fixed temporary name stays only when the rename fails (below), not on a full disk.
         {}},
        {"update staging",
         [](ShellFixture& s, int version) {
             // Version n stages 4096·n bytes all equal to n, e.g. version 2 stages 8192 bytes of
             // 2.
             std::vector<std::uint8_t> package(4096 * version, static_cast<std::uint8_t>(version));
             return error_of(stage_update(s.root() / "pending-update", package, Json{{"version", version}}));
         },
         [](ShellFixture& s) { return s.root() / "pending-update" / "package"; },
         {"package.part", "manifest.json"}},
    };
}

// For both faulted calls and every writer: write version 1, make that call fail with ENOSPC in the
// file's folder, try version 2, then check the error was answered, the old bytes stay, no new
// names appear beyond the allowed leftovers, and version 3 succeeds once the fault is cleared.
TEST(WholeFileWriters, AFailedWriteKeepsTheOldFileAndAnswersTheError) {
    for (auto call : {faults::Call::write, faults::Call::fsync})
        for (const auto& writer : writers()) {
            SCOPED_TRACE(std::string(writer.name) + (call == faults::Call::write ? " write" : " fsync"));
            ShellFixture shell;
            ASSERT_TRUE(shell.start());
            // The first version must succeed so there are old bytes the failed write has to keep.
            ASSERT_EQ(writer.write(shell, 1), std::nullopt);
            auto path = writer.file(shell);
            auto old = file_bytes(path);
            ASSERT_FALSE(old.empty());
            auto before = names_in(path.parent_path());

            // Until clear() below, the chosen call fails with ENOSPC for files in the written
            // file's folder.
            faults::fail_in(path.parent_path(), call, ENOSPC);
            auto failed = writer.write(shell, 2);
            // Cleared right after the attempt so the checks below, which read the folder, run
            // without injected failures.
            faults::clear();
            // Proves the faulted call was actually reached, so a writer that never made that call
            // cannot pass by accident.
            EXPECT_GT(faults::failures(), 0);
            ASSERT_TRUE(failed.has_value()) << "the failure was answered as success";
            // The no-space wording is checked only for the write case, and not for the registry,
            // whose lambda answers its own text with a numeric result code.
            if (call == faults::Call::write && writer.name != std::string("registry")) {
                EXPECT_NE(failed->find("No space left on device"), std::string::npos) << *failed;
            }
            // The file must still hold exactly its version-1 bytes.
            EXPECT_EQ(file_bytes(path), old);
            // Any name that was not there before the failure must be one of the writer's allowed
            // leftovers.
            for (const auto& name : names_in(path.parent_path())) {
                EXPECT_TRUE(before.contains(name) || writer.allowed_leftovers.contains(name))
                    << "left behind: " << name;
            }

            // Once the disk has room again the same write goes through.
            EXPECT_EQ(writer.write(shell, 3), std::nullopt);
            // Version 3 writes different bytes, showing the writer works again after the fault is
            // cleared.
            EXPECT_NE(file_bytes(path), old);
            platform::win32::registry_emulation::use_file(shell.root() / "registry" / "HKCU.json");
        }
}

// A folder holding a child occupies the settings file's path, so the command must answer ok false
// with an "Is a directory" reason and keep its temporary file, the path plus ".tmp", holding the
// new settings.
TEST(WholeFileWriters, AFailedRenameLeavesTheShortcutsTemporaryFile) {
    ShellFixture shell;
    ASSERT_TRUE(shell.start());
    auto path = shell.app().paths().roaming_data / "quick-nalvo-shortcut.json";
    // A folder in the settings file's place cannot be renamed over.
    fs::create_directories(path / "in the way");
    Json config{{"keycode", 31},   {"ctrlKey", true},  {"shiftKey", false},
                {"altKey", false}, {"metaKey", false}, {"displayName", "Ctrl + S"}};
    auto answer = json_value(shell.invoke("main", "set_shortcut", {{"config", config}}));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer.value("reason", "").starts_with("Is a directory (os error 21)")) << answer.dump();
    auto temp = fs::path(path.string() + ".tmp");
    ASSERT_TRUE(fs::is_regular_file(temp)) << "the temporary file is kept after a failed rename";
    // The kept temporary file must hold the complete new settings, parsing back to keycode 31.
    EXPECT_EQ(nalvo::parse_shortcut_config_file(file_bytes(temp))->keycode, 31);
}

// Same obstruction for the autostart entry, but here the failed rename must leave no temporary
// file beside it.
TEST(WholeFileWriters, AFailedRenameOfTheAutostartEntryLeavesNoTemporaryFile) {
    ShellFixture shell;
    ASSERT_TRUE(shell.start());
    auto path = shell.app().paths().autostart / (shell.app().config().identifier + ".desktop");
    fs::create_directories(path / "in the way");
    auto answer = shell.invoke("main", "autostart|enable");
    EXPECT_TRUE(is_error(answer)) << "a folder in the entry's place was taken for the entry";
    // The folder's only name must be the entry's own, which here is the obstructing directory.
    EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{path.filename().string()});
}

// After failed saves, the emulation must still answer what its file holds: the failed set and the
// failed create both answer ERROR_WRITE_FAULT, the value stays {1} and Software\B does not exist,
// both through the open handle and after reopening.
TEST(WholeFileWriters, TheRegistryKeepsWhatTheFileHoldsAfterAFailedSave) {
    using namespace platform::win32;
    auto root = make_temp_dir();
    registry_emulation::use_file(root / "HKCU.json");
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\A", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE one[] = {1};
    ASSERT_EQ(RegSetValueExW(key, u"V", 0, REG_SZ, one, 1), ERROR_SUCCESS);
    // From here every write under root fails with ENOSPC, so each change below fails when it is
    // saved.
    faults::fail_in(root, faults::Call::write, ENOSPC);
    const BYTE two[] = {2, 2};
    EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_SZ, two, 2), ERROR_WRITE_FAULT);
    HKEY other = 0;
    // Creating a new nested key needs a save too, so it fails the same way and must not leave
    // Software\B behind.
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\B\\C", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &other, nullptr),
        ERROR_WRITE_FAULT);
    faults::clear();
    std::vector<BYTE> data;
    EXPECT_EQ(RegQueryValueExW(key, u"V", nullptr, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, std::vector<BYTE>{1});
    HKEY opened = 0;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\B", 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    // The file is named again and the key opened anew, so the value read after this must also be
    // {1}.
    registry_emulation::use_file(root / "HKCU.json");
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\A", 0, KEY_READ, &opened), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(opened, u"V", nullptr, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, std::vector<BYTE>{1});
    RegCloseKey(opened);
    registry_emulation::reset();
    fs::remove_all(root);
}

// A failed write leaves no file; a failed sync of the folder, once the file has its name, is a
// failure all the same: the name is on disk only once the folder has been synced.
TEST(Downloads, AFailedSaveAnswersTheError) {
    // Each case arms one failure, gives the exact error text the answer must carry, and says
    // whether the downloads folder must end empty.
    struct Case {
        const char* name;
        std::function<void(const fs::path& downloads)> fail;
        const char* error;
        bool leaves_nothing;
    };
    const Case cases[] = {
        {"write", [](const fs::path& d) { faults::fail_in(d, faults::Call::write, ENOSPC); },
         "No space left on device (os error 28)", true},
        {"folder sync", [](const fs::path& d) { faults::fail_folder(d, faults::Call::fsync, EIO); },
         "Input/output error (os error 5)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture shell;
        auto downloads = shell.app().paths().downloads;
        fs::create_directories(downloads);
        c.fail(downloads);
        platform::RawBody body;
        // A 1000-byte body of 7s, with its file name carried in the x-file-name header and sent as
        // a raw bytes payload.
        body.bytes.assign(1000, 7);
        body.headers["x-file-name"] = "report.pdf";
        auto answer = shell.invoke_raw("main", "save_download", body);
        faults::clear();
        EXPECT_GT(faults::failures(), 0);
        EXPECT_EQ(error_text(answer), c.error);
        // Only the write failure must leave the folder empty; a failed folder sync happens after
        // the file has its name, so the file may stay.
        if (c.leaves_nothing) {
            EXPECT_TRUE(names_in(downloads).empty());
        }
    }
}

// In each of 50 rounds four threads save "report.pdf" into one new folder at once; each must get
// its own name and its own bytes, and the folder must hold exactly report.pdf and its (2) to (4)
// variants.
TEST(Downloads, ConcurrentSavesOfOneNameGiveDistinctFiles) {
    auto root = make_temp_dir();
    for (int round = 0; round < 50; ++round) {
        auto folder = root / std::to_string(round);
        constexpr int kSavers = 4;
        std::vector<std::string> paths(kSavers);
        std::vector<std::thread> savers;
        for (int i = 0; i < kSavers; ++i)
            savers.emplace_back([&, i] {
                // Saver i writes 65536+i bytes of 'A'+i, e.g. saver 3 writes 65539 'D's, so a file
                // holding another saver's bytes is caught by size and content.
                std::vector<std::uint8_t> bytes(64 * 1024 + i, static_cast<std::uint8_t>('A' + i));
                auto saved = downloads::write_download_file(folder, "report.pdf", bytes);
                // A failure is stored as "failed: " plus its error, which no path equals; two
                // identical failures collapse in the set below, so the count check fails.
                paths[i] = saved ? *saved : "failed: " + saved.error();
            });
        for (auto& saver : savers) saver.join();
        std::set<std::string> distinct(paths.begin(), paths.end());
        // Four distinct answers mean no two savers were handed the same name.
        ASSERT_EQ(distinct.size(), static_cast<std::size_t>(kSavers)) << "round " << round;
        for (int i = 0; i < kSavers; ++i)
            ASSERT_EQ(file_bytes(paths[i]), std::string(64 * 1024 + i, static_cast<char>('A' + i))) << paths[i];
        EXPECT_EQ(names_in(folder),
                  (std::set<std::string>{"report.pdf", "report (2).pdf", "report (3).pdf", "report (4).pdf"}));
    }
    fs::remove_all(root);
}

// In each of 30 rounds a child process saves an 8 MiB file in a loop and is killed at a varying
// moment; afterwards every file in the folder must start with "big" and hold the full bytes.
TEST(Downloads, ASaveKilledHalfwayLeavesNoPartialFile) {
    auto root = make_temp_dir();
    // 8 << 20 is 8388608 bytes.
    const std::size_t kSize = 8 << 20;
    std::vector<std::uint8_t> bytes(kSize);
    // Byte i is i·131 taken modulo 256, e.g. byte 2 is 262 mod 256 = 6, so contents vary with the
    // offset and a file with missing or shifted parts does not match.
    for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
    // Each round waits 2000 + (round·7919 mod 20000) µs before the kill, between 2000 and 21999
    // µs: round 1 waits 9919 µs, round 3 waits 5757 µs.
    for (int round = 0; round < 30; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop; it runs until the parent kills it, so it never
            // reaches the rest of the test.
            for (;;) (void)downloads::write_download_file(root, "big.bin", bytes);
        }
        ::usleep(static_cast<useconds_t>(2000 + (round * 7919) % 20000));
        ::kill(child, SIGKILL);
        // waitpid reaps the killed child before the next round starts.
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    std::string expected(bytes.begin(), bytes.end());
    for (const auto& name : names_in(root)) {
        // rfind with position 0 is a starts-with check, so any name not starting with "big" is
        // reported.
        EXPECT_EQ(name.rfind("big", 0), 0u) << "a stray file: " << name;
        // Compared as a boolean, so a mismatch prints only the name, not two 8 MiB strings.
        EXPECT_TRUE(file_bytes(root / name) == expected) << name << " is partial";
    }
    fs::remove_all(root);
}

} // namespace
} // namespace nalvo::testing
