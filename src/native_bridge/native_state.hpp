#pragma once
// The process-wide maps of the request channel, each behind its own lock. They are created
// on first use and live for the process; tests replace the whole set between cases.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <platform/app.hpp>
#include <platform/command.hpp>
#include <platform/mutex.hpp>

#include "native_bridge/native_bridge.hpp"

namespace nalvo::native {

// The way back to one request's page. Senders on different threads take turns here, and
// once the terminal message is out nothing else gets through, even a message whose sender
// found the entry just before the terminal one removed it.
struct ReplyRoute {
    explicit ReplyRoute(std::shared_ptr<platform::ReplyChannel> channel) : channel(std::move(channel)) {}
    std::shared_ptr<platform::ReplyChannel> channel;
    std::mutex turn;
    bool ended = false;  // guarded by turn
};

struct PendingNativeRequest {
    std::string label;
    std::string method;
    std::shared_ptr<ReplyRoute> reply;
};

inline constexpr std::size_t kMaxPendingRequests = 128;

using PendingMap = std::map<std::string, PendingNativeRequest, std::less<>>;
using FlagsMap = std::map<std::string, SpeechFlagsPtr, std::less<>>;
using OwnerMap = std::map<std::string, std::string, std::less<>>;
using GenerationMap = std::map<std::string, std::uint64_t, std::less<>>;
using StagedMap = std::map<std::string, std::string, std::less<>>;  // identifier -> file extension

struct NativeState {
    platform::Mutex<PendingMap> pending;
    platform::Mutex<FlagsMap> flags;
    platform::Mutex<OwnerMap> owners;
    platform::Mutex<GenerationMap> generations;
    // StagedRecordings: the extensions of imports, kept here so one reset clears every map.
    platform::Mutex<StagedMap> staged;
    // Set once by the first request that passes registration, read without a lock.
    std::atomic<platform::App*> app{nullptr};
};

NativeState& state();

} // namespace nalvo::native
