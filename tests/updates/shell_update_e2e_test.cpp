// The update flow of the shell as built, on the real desktop under Xvfb (the test command starts
// Xvfb and a session bus around this binary), driven through the shell's own update commands
// from its main window's page: an HTTPS feed on 127.0.0.1 with a certificate authority and a
// minisign key of the test's own, and a harmless installer that only notes each run.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "host_process.hpp"
#include "support/shell_fixture.hpp"
#include "updates/feed.hpp"

namespace {

using namespace nalvo::test;
using e2e::HostProcess;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ShellUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = nalvo::testing::make_temp_dir("nalvo-update-e2e-");
        for (const char* sub : {"run", "config", "data", "cache", "home"}) fs::create_directories(root_ / sub);
        fs::permissions(root_ / "run", fs::perms::owner_all);
        signer_ = std::make_unique<TestSigner>(root_ / "key");
        ca_ = std::make_unique<TestCa>(root_ / "ca");
        feed_ = std::make_unique<FeedServer>(*ca_);
        marker_ = root_ / "installer-runs";
    }
    void TearDown() override {
        feed_.reset();
        fs::remove_all(root_);
    }

    std::unique_ptr<HostProcess> start_shell() {
        return std::make_unique<HostProcess>(
            std::vector<std::string>{SHELL_HOST, "--update-feed", feed_->url("/stable/latest.json"), "--update-key",
                                     signer_->public_key_base64(), "--update-authority", ca_->ca.string()},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                               {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                               {"XDG_DATA_HOME", (root_ / "data").string()},
                                               {"XDG_CACHE_HOME", (root_ / "cache").string()},
                                               {"HOME", (root_ / "home").string()},
                                               {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}});
    }

    // The next report of a case from the main window, after the line `from`.
    static std::optional<json> wait_report(HostProcess& shell, const std::string& name, std::size_t from = 0,
                                           std::chrono::milliseconds limit = 60s) {
        auto line = shell.wait_line(
            [&](const std::string& text) {
                return text.starts_with("REPORT ") && report_of(text).value("case", "") == name;
            },
            limit, from);
        if (!line) return std::nullopt;
        return report_of(*line);
    }
    static json report_of(const std::string& line) { return json::parse(line.substr(std::string("REPORT ").size())); }
    // The statuses the page was sent, in order of their revisions.
    static std::vector<json> statuses(HostProcess& shell) {
        std::vector<json> out;
        for (const auto& line : shell.lines())
            if (line.starts_with("REPORT ") && report_of(line).value("case", "") == "update-status")
                out.push_back(report_of(line)["status"]);
        std::ranges::sort(out, {}, [](const json& status) { return status["revision"].get<std::uint64_t>(); });
        return out;
    }
    // The newest status of those sent after the line `from`, once it has the phase (or the
    // newest seen). The revision, not the order of arrival, tells which is newer.
    static json wait_phase(HostProcess& shell, const std::string& phase, std::size_t from = 0) {
        json newest;
        shell.wait_line(
            [&](const std::string& text) {
                if (!text.starts_with("REPORT ")) return false;
                auto report = report_of(text);
                if (report.value("case", "") != "update-status") return false;
                if (newest.is_null() || report["status"]["revision"] > newest["revision"]) newest = report["status"];
                return newest["phase"] == phase;
            },
            60s, from);
        return newest;
    }
    // The main window's status once both windows' pages take events: a restart waits for each
    // of them to answer its handshake.
    static std::optional<json> wait_pages(HostProcess& shell) {
        if (!wait_report(shell, "listening")) return std::nullopt;
        auto listening = wait_report(shell, "update-listening");
        if (!listening) return std::nullopt;
        return (*listening)["status"];
    }
    // The page's answer to one step, or none when the shell ended first.
    static std::optional<json> step(HostProcess& shell, const std::string& name) {
        auto from = shell.lines().size();
        shell.send("EMIT_TO main e2e:update \"" + name + "\"");
        return wait_report(shell, "update-answer", from);
    }
    int installer_runs() const {
        std::ifstream in(marker_);
        int runs = 0;
        for (std::string line; std::getline(in, line);) runs += line == "installed";
        return runs;
    }
    // The program's update installer, as the platform's updater writes it before it runs it.
    fs::path installer_folder() const {
        return root_ / "cache" / "com.dorvanel.app.nalvo3.direct" / "update-installer";
    }

    fs::path root_;
    fs::path marker_;
    std::unique_ptr<TestSigner> signer_;
    std::unique_ptr<TestCa> ca_;
    std::unique_ptr<FeedServer> feed_;
};

// Check, download with progress, restart into the installer; the next start does not run that
// installer again. A restart that cannot write the installer answers its error and keeps the
// staging, and the start after it installs the staged release.
TEST_F(ShellUpdate, ChecksDownloadsAndInstallsOverHttps) {
    // Stops reading after its note, so its size only makes the download come in several chunks.
    auto installer = to_bytes("#!/bin/sh\necho installed >> '" + marker_.string() + "'\nexit 0\n");
    installer.resize(2u << 20, '#');
    auto manifest = release_manifest("1.0.11", feed_->url("/package"), signer_->sign(installer));
    feed_->configure({.manifest = manifest.dump(), .package = installer});

    {
        auto shell = start_shell();
        auto listening = wait_pages(*shell);
        ASSERT_TRUE(listening) << "the windows' pages did not start";
        EXPECT_EQ((*listening)["phase"], "idle");
        auto checked = step(*shell, "check");
        ASSERT_TRUE(checked);
        EXPECT_TRUE((*checked)["ok"].get<bool>()) << checked->dump();
        auto available = wait_phase(*shell, "available");
        ASSERT_EQ(available["phase"], "available") << available.dump();
        EXPECT_EQ(available["version"], "1.0.11");
        EXPECT_EQ(available["notes"], "Fixes");

        auto downloaded = step(*shell, "download");
        ASSERT_TRUE(downloaded);
        EXPECT_EQ(*downloaded, json({{"window", "main"},
                                     {"case", "update-answer"},
                                     {"step", "download"},
                                     {"ok", true},
                                     {"detail", nullptr}}));
        auto ready = wait_phase(*shell, "ready");
        ASSERT_EQ(ready["phase"], "ready") << ready.dump();
        EXPECT_EQ(ready["downloaded"], installer.size());
        EXPECT_EQ(ready["total"], installer.size());
        std::vector<std::uint64_t> progress;
        for (const auto& status : statuses(*shell))
            if (status["phase"] == "downloading") progress.push_back(status["downloaded"]);
        ASSERT_GE(progress.size(), 2u) << "no progress was reported";
        EXPECT_EQ(progress.front(), 0u);
        EXPECT_TRUE(std::ranges::is_sorted(progress));
        EXPECT_EQ(progress.back(), installer.size());

        // The pages answer the restart's handshake through the shell's script; the installer's
        // start ends the program.
        shell->send("EMIT_TO main e2e:update \"restart\"");
        EXPECT_EQ(shell->wait_exit(60s), std::optional<int>(0));
    }
    for (int i = 0; i < 500 && installer_runs() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(installer_runs(), 1);

    {
        // The installer left this program in place: offered again instead of run again.
        auto shell = start_shell();
        auto listening = wait_pages(*shell);
        ASSERT_TRUE(listening) << "the shell did not start again";
        EXPECT_EQ((*listening)["phase"], "available");
        EXPECT_EQ((*listening)["error"], "Could not install the update. The installer ended without replacing Nalvo.");
        auto downloaded = step(*shell, "download");
        ASSERT_TRUE(downloaded);
        EXPECT_TRUE((*downloaded)["ok"].get<bool>()) << downloaded->dump();

        // A file where the installer's folder goes.
        fs::remove_all(installer_folder());
        std::ofstream(installer_folder()) << "in the way";
        auto before = shell->lines().size();
        auto restarted = step(*shell, "restart");
        ASSERT_TRUE(restarted) << "the shell ended";
        EXPECT_EQ(*restarted, json({{"window", "main"},
                                    {"case", "update-answer"},
                                    {"step", "restart"},
                                    {"ok", false},
                                    {"detail", "Not a directory"}}));
        auto after = wait_phase(*shell, "ready", before);
        EXPECT_EQ(after["error"], "Not a directory");
        EXPECT_FALSE(shell->wait_exit(0ms));
    }
    EXPECT_EQ(installer_runs(), 1);

    // Its cause gone, the next start installs the staged release before any window shows.
    fs::remove(installer_folder());
    auto shell = start_shell();
    // Should the page get round to reporting before the program ends, it is locked for the install.
    if (auto listening = wait_report(*shell, "update-listening")) {
        EXPECT_EQ((*listening)["status"]["phase"], "installing") << listening->dump();
    }
    EXPECT_EQ(shell->wait_exit(60s), std::optional<int>(0));
    for (int i = 0; i < 500 && installer_runs() == 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(installer_runs(), 2);
    EXPECT_EQ(feed_->package_requests(), 2);
}

} // namespace
