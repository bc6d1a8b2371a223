#pragma once
// A bounded first-in, first-out queue with one sending and one receiving handle. The queue is
// closed when either handle goes away (or closes), so a sender never waits for a reader that has
// returned and a reader learns that its sender has gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nalvo::windows_speech {

enum class PutResult { sent, full, closed };
enum class TakeStatus { item, timed_out, closed };

template <class T>
class BoundedQueue {
public:
    struct State {
        explicit State(std::size_t capacity) : capacity(capacity) {}
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> items;
        std::size_t capacity;
        bool sender_gone = false;
        bool receiver_gone = false;
    };

    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = delete;
        Sender(const Sender&) = delete;
        ~Sender() { close(); }

        // Never waits. On full or closed the item is dropped.
        PutResult try_put(T item) {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone || state_->sender_gone) return PutResult::closed;
            if (state_->items.size() >= state_->capacity) return PutResult::full;
            state_->items.push_back(std::move(item));
            state_->changed.notify_all();
            return PutResult::sent;
        }

        // Waits for room; gives up (closed) as soon as the receiver has gone.
        PutResult put_wait(T item) {
            std::unique_lock lock(state_->mutex);
            state_->changed.wait(lock,
                                 [&] { return state_->receiver_gone || state_->items.size() < state_->capacity; });
            if (state_->receiver_gone || state_->sender_gone) return PutResult::closed;
            state_->items.push_back(std::move(item));
            state_->changed.notify_all();
            return PutResult::sent;
        }

        void close() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
            state_->changed.notify_all();
        }

    private:
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = delete;
        Receiver(const Receiver&) = delete;
        ~Receiver() { close(); }

        // Waits up to limit; items still queued are handed out after the sender has gone.
        TakeStatus take(T& out, std::optional<std::chrono::milliseconds> limit) {
            std::unique_lock lock(state_->mutex);
            auto ready = [&] { return !state_->items.empty() || state_->sender_gone || state_->receiver_gone; };
            if (limit) {
                if (!state_->changed.wait_for(lock, *limit, ready)) return TakeStatus::timed_out;
            } else {
                state_->changed.wait(lock, ready);
            }
            if (state_->receiver_gone || state_->items.empty()) return TakeStatus::closed;
            out = std::move(state_->items.front());
            state_->items.pop_front();
            state_->changed.notify_all();
            return TakeStatus::item;
        }

        // Never waits: an item, or nothing when empty (timed_out) or closed and empty (closed).
        TakeStatus try_take(T& out) {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return TakeStatus::closed;
            if (state_->items.empty()) return state_->sender_gone ? TakeStatus::closed : TakeStatus::timed_out;
            out = std::move(state_->items.front());
            state_->items.pop_front();
            state_->changed.notify_all();
            return TakeStatus::item;
        }

        // Drops what is queued and wakes a waiting sender.
        void close() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            state_->items.clear();
            state_->changed.notify_all();
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto state = std::make_shared<State>(capacity);
        return {Sender(state), Receiver(state)};
    }
};

} // namespace nalvo::windows_speech
