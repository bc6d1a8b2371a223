#pragma once
// A stand-in for the desktop's clipboard behind the Win32 emulation: it answers what a test
// sets and records what the store hands it. One thread at a time.
#include <atomic>
#include <functional>
#include <vector>

#include <platform/win32_clipboard.hpp>

namespace desktop_clipboard {

using platform::win32::DWORD;
using platform::win32::emulation::SystemFormat;

class StandInHost final : public platform::win32::emulation::SystemClipboardHost {
public:
    std::uint64_t foreign_changes() override { return changes.load(); }
    platform::Result<std::vector<SystemFormat>> fetch() override {
        ++fetches;
        if (inside_fetch) inside_fetch();
        if (stalls) return platform::fail("the owner did not answer");
        return contents;
    }
    std::uint64_t publish(std::vector<SystemFormat> formats, DWORD sequence) override {
        published.push_back({std::move(formats), sequence});
        if (inside_publish) inside_publish();
        return changes.load();
    }

    std::atomic<std::uint64_t> changes{0};
    std::vector<SystemFormat> contents;
    bool stalls = false;  // fetches fail as when the owner stops answering
    int fetches = 0;
    struct Publish {
        std::vector<SystemFormat> formats;
        DWORD sequence;
    };
    std::vector<Publish> published;
    std::function<void()> inside_fetch, inside_publish;
};

} // namespace desktop_clipboard
