#pragma once
// A mutex that owns its data and becomes broken ("poisoned") when a thread leaves a
// critical section by an exception, so later users can tell that the data may be half
// updated instead of reading it as if nothing happened.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <platform/result.hpp>

namespace platform {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), uncaught_(other.uncaught_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class Mutex;
        Guard(Mutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}
        Mutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // What lock() returns: the guard, or kPoisonedLock when the lock is broken. reset() lets
    // the lock go before the end of the scope, for callers that answer outside it.
    class Locked : public Result<Guard> {
    public:
        using Result<Guard>::Result;
        void reset() { static_cast<Result<Guard>&>(*this) = fail("the lock was let go"); }
    };

    // Waits for the lock.
    Locked lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_.load()) return fail(kPoisonedLock);
        return Guard(this, std::move(lock));
    }

    // Distinguishes "held by another thread" from "broken" for callers that must not wait.
    enum class TryState { acquired, busy, poisoned };
    std::pair<TryState, std::optional<Guard>> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return {TryState::busy, std::nullopt};
        if (poisoned_.load()) return {TryState::poisoned, std::nullopt};
        return {TryState::acquired, Guard(this, std::move(lock))};
    }

    bool is_poisoned() const { return poisoned_.load(); }
    // Tests break a lock on purpose to reach the paths that handle it.
    void poison_for_test() { poisoned_.store(true); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

} // namespace platform
