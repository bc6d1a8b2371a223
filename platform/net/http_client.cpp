/*
 * Runs libcurl transfers on one background thread that drives a multi handle. `start` counts a
 * transfer, queues its easy handle and callback under the mutex, and wakes the thread. `loop` adds
 * queued handles, performs, and calls each `Done` with its result. `shutdown` sets `stopping_`,
 * wakes the loop and joins it; queued and running transfers then finish with
 * `CURLE_ABORTED_BY_CALLBACK`. `outstanding_` covers a transfer from `start` until its callback
 * has returned, which is what `wait_idle` and `running` report.
 */
#include <platform/net/http_client.hpp>

#include <cstdio>
#include <exception>
#include <unordered_map>

#include <pthread.h>

namespace platform::net {

namespace {
modules::ModuleSlot<CurlModule>& curl_slot() {
    // Starts out holding `default_curl_module`; the testing hook swaps it.
    static modules::ModuleSlot<CurlModule> slot(&default_curl_module);
    return slot;
}
} // namespace

const CurlModule* curl_module() { return curl_slot().get(); }

namespace testing {
// A client keeps the module it read in `ensure_thread`, so a swap reaches only clients that have
// not started a thread yet.
void use_curl_module(const CurlModule* module) { curl_slot().replace(module); }
} // namespace testing

bool curl_ready() {
    const auto* module = curl_module();
    if (!module) return false;
    // `global_init` runs at most once per process, and its result is kept, so a failed init
    // refuses every later transfer. A null module returns false before that point and caches
    // nothing.
    static const bool ready = module->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

HttpClient::HttpClient(std::string thread_name) : thread_name_(std::move(thread_name)) {}

HttpClient::~HttpClient() {
    shutdown();
    // `multi_` exists only if `ensure_thread` created it, and `shutdown` has already joined the
    // loop that uses it.
    if (multi_) curl_->multi_cleanup(multi_);
}

HttpClient& HttpClient::shared() {
    // Never destroyed: transfers may still be running while the process ends.
    static auto* client = new HttpClient("network");
    return *client;
}

// Called with `mutex_` held. If the module or the multi handle is missing, it leaves `thread_`
// unjoinable, and `start` treats that as a refusal.
void HttpClient::ensure_thread() {
    if (thread_.joinable()) return;
    if (!curl_) curl_ = curl_module();
    if (!curl_) return;
    if (!multi_) multi_ = curl_->multi_init();
    if (!multi_) return;
    thread_ = std::thread([this] { loop(); });
}

void HttpClient::start(CURL* easy, Done done) {
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        // Counted before the decision, so refused transfers also hold `wait_idle` until their
        // callback has run.
        ++outstanding_;
        if (!stopping_ && curl_ready()) ensure_thread();
        refused = stopping_ || !thread_.joinable();
        if (!refused) incoming_.push_back({easy, std::move(done)});
    }
    if (refused) {
        // Example: a start after `shutdown` gets `CURLE_ABORTED_BY_CALLBACK`, while a failed
        // `curl_ready` gets `CURLE_FAILED_INIT`. The callback runs outside the lock, so it may
        // call `start` again.
        auto code = stopping_ ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT;
        try {
            done(code);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[nalvo3-desktop] transfer completion failed: %s\n", error.what());
        }
        std::lock_guard lock(mutex_);
        if (--outstanding_ == 0) idle_.notify_all();
        return;
    }
    // Ends the loop's poll early, so the new handle doesn't wait up to 1000 ms.
    curl_->multi_wakeup(multi_);
}

void HttpClient::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // With no thread there is nothing to wake or join, and `stopping_` stays set, so later
        // starts are refused.
        if (!thread_.joinable()) return;
    }
    curl_->multi_wakeup(multi_);
    // Joining from a completion running on the loop thread would wait on itself.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void HttpClient::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

std::size_t HttpClient::running() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
}

void HttpClient::loop() {
    // Linux thread names are limited to 16 bytes including the terminator.
    pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
    const CurlModule& curl = *curl_;
    std::unordered_map<CURL*, Done> active;
    auto complete = [this](Done& done, CURLcode code) {
        try {
            done(code);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[nalvo3-desktop] transfer completion failed: %s\n", error.what());
        } catch (...) {
            std::fprintf(stderr, "[nalvo3-desktop] transfer completion failed\n");
        }
        done = nullptr;  // what it captured goes here, before the client counts it done
        std::lock_guard lock(mutex_);
        if (--outstanding_ == 0) idle_.notify_all();
    };
    for (;;) {
        std::vector<Pending> fresh;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            // The swap empties `incoming_` in one step, so `start` is not blocked while handles
            // are added.
            fresh.swap(incoming_);
            stopping = stopping_;
        }
        for (auto& pending : fresh) {
            if (stopping) {
                complete(pending.done, CURLE_ABORTED_BY_CALLBACK);
            } else if (curl.multi_add_handle(multi_, pending.easy) != CURLM_OK) {
                complete(pending.done, CURLE_FAILED_INIT);
            } else {
                active.emplace(pending.easy, std::move(pending.done));
            }
        }
        if (stopping) {
            for (auto& [easy, done] : active) {
                curl.multi_remove_handle(multi_, easy);
                complete(done, CURLE_ABORTED_BY_CALLBACK);
            }
            active.clear();
            // A completion may have started another transfer; it is refused the same way.
            std::lock_guard lock(mutex_);
            if (incoming_.empty()) return;
            continue;
        }
        int still_running = 0;
        curl.multi_perform(multi_, &still_running);
        int queued = 0;
        while (CURLMsg* message = curl.multi_info_read(multi_, &queued)) {
            // Only finished transfers carry a result; other message kinds are skipped.
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            curl.multi_remove_handle(multi_, easy);
            auto found = active.find(easy);
            // A handle that isn't tracked is still removed from the multi handle, but no callback
            // runs for it.
            if (found == active.end()) continue;
            auto done = std::move(found->second);
            active.erase(found);
            complete(done, result);
        }
        curl.multi_poll(multi_, 1000);
    }
}

} // namespace platform::net
