#pragma once
// The shell on the headless desktop with the windows the native channel cares about, fresh
// process-wide maps per case, and a scripted speech worker installed through the seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <platform/app.hpp>
#include <platform/headless/headless.hpp>

#include "native_bridge/native_bridge.hpp"
#include "support/shell_fixture.hpp"

namespace nalvo::test {

using platform::Json;

// The text a command answers when it meets a broken lock, spelled out as the page sees it.
inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Speech worker for tests. Its argument object scripts it:
//   "events": [{event, value}, ...]  sent in order (see script());
//   "hold": true                     waits (at most 10 s) for the cancel or stop flag, then
//                                    answers "error" {code: "cancelled"} or "result" null.
//   "gate": true                     waits (at most 10 s) for gate_open, then answers "result" null.
// Without any it answers "result" {"method": <method>}.
void scripted_worker(platform::App& app, std::string id, std::string method, Json args, SpeechFlagsPtr flags);
// Workers of the scripted kind that have not returned yet.
extern std::atomic<int> running_workers;
extern std::atomic<bool> gate_open;

class NativeFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // native_request as the window's page sends it, on a fresh reply channel (returned in channel).
    platform::CommandAnswer request(const std::string& label, const std::string& id, const std::string& method,
                                    Json args = Json::object(), std::uint64_t* channel = nullptr);
    platform::CommandAnswer cancel(const std::string& label, const std::string& id);
    // The channel messages of one channel, in order.
    std::vector<Json> messages(std::uint64_t channel) const;
    // Waits (bounded) until the channel holds n messages.
    bool wait_messages(std::uint64_t channel, std::size_t n);
    // Waits (bounded) until the registry is empty and every scripted worker returned.
    bool settle();
    std::filesystem::path recordings() const;

    std::unique_ptr<nalvo::testing::ShellFixture> shell_;
    platform::headless::HeadlessDesktop* desktop_ = nullptr;
    platform::App* app_ = nullptr;
    std::uint64_t next_channel_ = 1;
};

// Worker arguments that send these messages in order.
Json script(std::initializer_list<std::pair<const char*, Json>> steps);
// The answer's rejection text, or "" when it was not a rejection.
std::string rejection(const platform::CommandAnswer& answer);
bool resolved_null(const platform::CommandAnswer& answer);

} // namespace nalvo::test
