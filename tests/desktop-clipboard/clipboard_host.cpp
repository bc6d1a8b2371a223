// The shell's clipboard on the real desktop, for the tests: an App on the linux backend with a
// hidden "main" window (the clipboard's owner), whose stdin lines run the shell's clipboard
// read and write and bare Win32 calls, each answered by one line on stdout.
//
//   WRITE <transfer json>   the shell's write of the page's copy      -> WROTE ok | WROTE error <text>
//   READ                    the shell's read, on a pool thread         -> READ <transfer json> | READ error <text>
//   LOOP READ               the same on the loop thread
//   RAW <format>            OpenClipboard, GetClipboardData, Close     -> RAW <base64> | RAW none
//                           (<format>: a number, or a registered name)
//   FETCHES                 how often the store fetched the desktop's clipboard -> FETCHES <n>
//   SEQ                     GetClipboardSequenceNumber                 -> SEQ <n>
//   SELECT <limit> <target> the desktop's selection read with that byte limit, by a reader of
//                           its own that closes after it
//                           -> SELECT ok <size> | SELECT absent | SELECT too_large | SELECT stalled
//   SELECT KEPT <limit> <target>  the same by the one reader the host keeps, as the shell keeps
//                           one; it takes 4 MiB of a refused answer at most to let its owner end
//   SELECT KEPT STOPPING <pid> <limit> <target>  the same, with the owner's process stopped
//                           (SIGSTOP) once it has sent 64 KiB of its answer
//   SELECT PIECES <n> <limit> <target>  by a reader of its own that takes n pieces of a refused
//                           answer at most
//   TAKEN                   how many values readers have taken (deleted) from windows the host's
//                           own copy is being sent to                   -> TAKEN <n>
//   HOLD                    holds the loop, so the host's own copy goes unanswered -> HOLD ok
//   RELEASE                 lets it go on                               -> RELEASE ok
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <platform/app.hpp>
#include <platform/linux/desktop.hpp>
#include <platform/url.hpp>
#include <platform/utf8.hpp>
#include <platform/win32_clipboard.hpp>

#include "clipboard_windows/transfer_io.hpp"
#include "selection.hpp"
#include "x11.hpp"

namespace {

using namespace platform::win32;

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

class BlankPage final : public platform::AssetSource {
public:
    std::optional<platform::Asset> resolve(std::string_view) const override {
        std::string_view page = "<!doctype html><title>clipboard host</title>";
        return platform::Asset{"/index.html", {page.begin(), page.end()}};
    }
};

// The desktop's host with its fetches counted, so a test can tell a fetch from a cached read.
class CountingHost final : public emulation::SystemClipboardHost {
public:
    explicit CountingHost(std::shared_ptr<emulation::SystemClipboardHost> inner) : inner_(std::move(inner)) {}
    std::uint64_t foreign_changes() override { return inner_->foreign_changes(); }
    platform::Result<std::vector<emulation::SystemFormat>> fetch() override {
        ++fetches;
        return inner_->fetch();
    }
    std::uint64_t publish(std::vector<emulation::SystemFormat> formats, DWORD sequence) override {
        return inner_->publish(std::move(formats), sequence);
    }
    std::atomic<int> fetches{0};

private:
    std::shared_ptr<emulation::SystemClipboardHost> inner_;
};

UINT format_of(const std::string& name) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<UINT>(std::stoul(name));
    std::u16string wide = platform::utf8::to_utf16(name);
    return RegisterClipboardFormatW(wide.c_str());
}

std::string raw_read(UINT format) {
    if (!OpenClipboard(nullptr)) return "RAW error open";
    std::string line = "RAW none";
    if (HANDLE data = GetClipboardData(format)) {
        const auto* p = static_cast<const char*>(GlobalLock(data));
        if (p) line = "RAW " + platform::base64_encode(std::string_view(p, GlobalSize(data)));
        GlobalUnlock(data);
    }
    CloseClipboard();
    return line;
}

std::string shell_read(platform::App& app) {
    auto transfer = nalvo::clipboard_windows::read_clipboard(app);
    if (!transfer) return "READ error " + transfer.error();
    return "READ " + platform::dump_json(nalvo::clipboard::to_json(*transfer));
}

using platform::linux_desktop::SelectionReader;

// What the kept reader takes of a refused answer, small enough for a test to send more.
constexpr platform::linux_desktop::DiscardLimit kKeptDiscard{std::size_t(4) << 20, 4096};

// What the process has written so far, to the display among others.
std::uint64_t written_by(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);)
        if (line.starts_with("wchar:")) return std::stoull(line.substr(6));
    return 0;
}

// A read's idle step that stops the owner once it has sent 64 KiB of its answer. The read
// takes no piece while it idles, so an owner that sends its answer in pieces (each after the
// last was taken) stops in the middle of it.
std::function<void()> stopping_mid_answer(int pid) {
    auto before = written_by(pid);
    auto stopped = std::make_shared<bool>(false);
    return [pid, before, stopped] {
        if (*stopped || written_by(pid) - before < (64u << 10)) return;
        ::kill(pid, SIGSTOP);
        *stopped = true;
    };
}

// A reader takes a value by deleting it; the owner of the host's copy hears of each deletion.
std::atomic<int> taken{0};
Atom selection_property = None;

GdkFilterReturn count_taken(GdkXEvent* native, GdkEvent*, gpointer) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type == PropertyNotify && event->xproperty.state == PropertyDelete &&
        event->xproperty.atom == selection_property)
        ++taken;
    return GDK_FILTER_CONTINUE;
}

struct LoopGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
} gate;

void act(platform::App& app, CountingHost& host, SelectionReader& kept, const std::string& line) {
    std::istringstream in(line);
    std::string verb, rest;
    in >> verb;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (verb == "WRITE") {
        auto json = platform::parse_json_strict(rest);
        auto transfer = json ? nalvo::clipboard::decode_transfer(*json) : platform::fail("bad json");
        auto written = transfer ? nalvo::clipboard_windows::write_clipboard(app, *transfer)
                                : platform::Status(platform::fail(transfer.error()));
        say(written ? "WROTE ok" : "WROTE error " + written.error());
    } else if (verb == "READ") {
        say(shell_read(app));
    } else if (verb == "LOOP") {
        app.post([&app] { say(shell_read(app)); });
    } else if (verb == "RAW") {
        say(raw_read(format_of(rest)));
    } else if (verb == "FETCHES") {
        say("FETCHES " + std::to_string(host.fetches.load()));
    } else if (verb == "SELECT") {
        using Outcome = platform::linux_desktop::SelectionAnswer::Outcome;
        std::optional<SelectionReader> own;
        std::function<void()> idle;
        // The first word of the rest, taken off it.
        auto next_word = [&rest] {
            auto space = rest.find(' ');
            auto word = rest.substr(0, space);
            rest.erase(0, space == std::string::npos ? rest.size() : space + 1);
            return word;
        };
        if (rest.starts_with("KEPT ")) {
            next_word();
            if (rest.starts_with("STOPPING ")) {
                next_word();
                idle = stopping_mid_answer(std::stoi(next_word()));
            }
        } else if (rest.starts_with("PIECES ")) {
            next_word();
            own.emplace(nullptr, platform::linux_desktop::DiscardLimit{.pieces = std::stoull(next_word())});
        } else {
            own.emplace(nullptr);
        }
        auto limit = std::stoull(next_word());
        auto answer = (own ? *own : kept).read(rest, limit, std::chrono::seconds(2), idle);
        const char* outcomes[] = {"ok", "absent", "too_large", "stalled"};
        std::string line = std::string("SELECT ") + outcomes[static_cast<int>(answer.outcome)];
        if (answer.outcome == Outcome::ok) line += " " + std::to_string(answer.bytes.size());
        say(line);
    } else if (verb == "HOLD") {
        {
            std::lock_guard lock(gate.mutex);
            gate.held = true;
        }
        app.post([] {
            say("HOLD ok");
            std::unique_lock lock(gate.mutex);
            gate.changed.wait(lock, [] { return !gate.held; });
        });
    } else if (verb == "RELEASE") {
        {
            std::lock_guard lock(gate.mutex);
            gate.held = false;
        }
        gate.changed.notify_all();
        say("RELEASE ok");
    } else if (verb == "TAKEN") {
        say("TAKEN " + std::to_string(taken.load()));
    } else if (verb == "SEQ") {
        say("SEQ " + std::to_string(GetClipboardSequenceNumber()));
    } else {
        say("UNKNOWN " + line);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    platform::AppBuilder builder(platform::linux_desktop::create_backend(args), args);
    auto host = std::make_shared<CountingHost>(emulation::system_host());
    emulation::install_system_host(host);
    builder.setup([](platform::App& app) -> platform::Status {
        selection_property = XInternAtom(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), "NALVO_SELECTION", False);
        gdk_window_add_filter(nullptr, count_taken, nullptr);
        for (const auto& config : app.config().windows) NALVO_TRY(app.create_window(config, ""));
        return platform::ok();
    });

    platform::Context context;
    context.config.product_name = "Nalvo Clipboard Host";
    context.config.version = "0.0.1";
    context.config.identifier = "org.nalvo.clipboard-host";
    platform::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.visible = false;
    context.config.windows = {main};
    context.assets = std::make_shared<BlankPage>();
    auto app = builder.build(std::move(context));
    if (!app) {
        say("BUILD_FAILED " + app.error());
        return 1;
    }
    platform::App* running = app->get();
    auto reader = std::make_shared<SelectionReader>(nullptr, kKeptDiscard);
    // The commands run on the task pool, as the shell's clipboard commands do.
    std::thread([running, host, reader] {
        std::string line;
        while (std::getline(std::cin, line))
            running->task_pool().spawn([running, host, reader, line] { act(*running, *host, *reader, line); });
        running->post([running] { running->exit(0); });
    }).detach();
    running->run([](platform::App&, platform::RunEvent& event) {
        if (event.kind == platform::RunEvent::Kind::ready) say("READY " + std::to_string(getpid()));
    });
}
