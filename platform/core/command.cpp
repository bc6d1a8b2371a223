/*
 * Responder delivers one answer for a command through a sink kept in shared state. An atomic done
 * flag lets only the first answer through. A responder that is destroyed or assigned over while
 * still unanswered sends a kUnansweredCommand error, so that command still gets a reply.
 */
#include <platform/command.hpp>

namespace platform {

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (state_ && !state_->done.load()) send(CommandError{kUnansweredCommand});
        state_ = std::move(other.state_);
    }
    return *this;
}

Responder::~Responder() {
    if (state_ && !state_->done.load()) send(CommandError{kUnansweredCommand});
}

void Responder::send(CommandAnswer answer) {
    if (!state_) return;
    // exchange() checks and sets in one step, so two answers racing still reach the sink only
    // once.
    if (state_->done.exchange(true)) return;
    if (state_->sink) state_->sink(std::move(answer));
}

void Responder::resolve(Json value) { send(std::move(value)); }
void Responder::resolve_bytes(Bytes bytes) { send(std::move(bytes)); }
void Responder::reject(std::string text) { send(CommandError{std::move(text)}); }
void Responder::answer(Result<Json> result) {
    if (result) resolve(std::move(*result));
    else reject(std::move(result).error());
}
void Responder::answer(Status status) {
    if (status) resolve(nullptr);
    else reject(std::move(status).error());
}
// A responder without state, such as one moved from, counts as answered.
bool Responder::answered() const { return !state_ || state_->done.load(); }

} // namespace platform
