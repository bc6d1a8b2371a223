#include <cstdio>
#include <exception>

#include <pthread.h>

#include <platform/task_pool.hpp>

namespace platform {

TaskPool::TaskPool(std::string name, unsigned threads, std::optional<std::chrono::milliseconds> idle_limit)
    : name_(std::move(name)), size_(threads ? threads : 1), idle_limit_(idle_limit) {}

TaskPool::~TaskPool() {
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        idle_.wait(lock, [this] { return threads_.empty(); });
        ended.swap(ended_);
    }
    for (auto& thread : ended) thread.join();
}

void TaskPool::reap() {
    // An ended thread has left the lock for good; joining it takes no time.
    for (auto& thread : ended_) thread.join();
    ended_.clear();
}

void TaskPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        reap();
        queue_.push_back(std::move(task));
        // Threads start on first use, and only as many as there is work for.
        if (threads_.size() < size_ && waiting_ < queue_.size()) {
            threads_.emplace_back();
            auto self = std::prev(threads_.end());
            *self = std::thread([this, self] { worker(self); });
        }
    }
    wake_.notify_one();
}

void TaskPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

std::size_t TaskPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void TaskPool::worker(std::list<std::thread>::iterator self) {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    auto has_work = [this] { return stopping_ || !queue_.empty(); };
    for (;;) {
        ++waiting_;
        if (idle_limit_) wake_.wait_for(lock, *idle_limit_, has_work);
        else wake_.wait(lock, has_work);
        --waiting_;
        if (queue_.empty()) {
            // Stopping, or idle for the whole limit: the thread ends and is joined later.
            ended_.push_back(std::move(*self));
            threads_.erase(self);
            idle_.notify_all();
            return;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[nalvo3-desktop] task failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "[nalvo3-desktop] task failed\n");
        }
        task = nullptr;  // a captured responder answers here, outside the lock
        lock.lock();
        --busy_;
        if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
}

} // namespace platform
