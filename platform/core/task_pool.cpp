#include <cstdio>
#include <exception>

#include <pthread.h>

#include <platform/task_pool.hpp>

namespace platform {

TaskPool::TaskPool(std::string name, unsigned threads) : name_(std::move(name)), size_(threads ? threads : 1) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void TaskPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        // Threads start on first use, and only as many as there is work for.
        if (threads_.size() < size_ && threads_.size() < queue_.size() + busy_)
            threads_.emplace_back([this] { worker(); });
    }
    wake_.notify_one();
}

void TaskPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void TaskPool::worker() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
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
