#pragma once
// Page commands as the shell's handler receives them, and the ways back to the page.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <platform/json.hpp>
#include <platform/result.hpp>

namespace platform {

using Bytes = std::vector<std::uint8_t>;

struct RawBody {
    Bytes bytes;
    std::map<std::string, std::string> headers;  // names lower-cased
};

using Payload = std::variant<Json, RawBody>;

struct CommandError {
    std::string text;
};
using CommandAnswer = std::variant<Json, Bytes, CommandError>;

// Answers a command exactly once; one dropped unanswered rejects it, so the page never waits forever.
class Responder {
public:
    using Sink = std::function<void(CommandAnswer)>;
    Responder() = default;
    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(Json value);
    void resolve_bytes(Bytes bytes);
    void reject(std::string text);
    // Answers from a Result: the value as JSON, or the error text as the rejection.
    void answer(Result<Json> result);
    // Answers null on success, or the error text as the rejection.
    void answer(Status status);
    bool answered() const;

private:
    void send(CommandAnswer answer);
    struct State {
        Sink sink;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state_;
};

inline constexpr const char* kUnansweredCommand = "The command ended without an answer";

struct CommandRequest {
    std::string name;
    std::string window_label;  // taken from the webview that sent it, never from the payload
    Payload payload;
    Responder responder;
    // Top-level members of a JSON payload whose value the strict reader refused (a repeated
    // key inside it), with its message: taking such an argument fails with that message.
    std::map<std::string, std::string, std::less<>> argument_faults;
    // Read from a JSON body large enough that what the handler leaves of it is freed off the
    // loop thread: freeing millions of values holds the loop as long as reading them did.
    bool large_body = false;
    // Which of the window's pages sent it, as the application counts them (it sets this).
    std::uint64_t page = 0;

    bool is_raw() const { return std::holds_alternative<RawBody>(payload); }
};

// A per-request channel to the page; messages arrive in the order they are sent. Once that
// page has gone (a new load started, or its process ended), the channel is closed: what is
// sent on it goes nowhere, without an error.
class ReplyChannel {
public:
    virtual ~ReplyChannel() = default;
    virtual Status send(const Json& message) = 0;
    virtual std::uint64_t id() const = 0;
    virtual const std::string& window_label() const = 0;
};

} // namespace platform
