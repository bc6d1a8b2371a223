#pragma once
// Every HTTP transfer runs on one network thread over curl's multi interface: a request that
// waits on a slow or stalled server holds no worker of a pool, and any number run at once.
//
// A caller configures its own easy handle (address, protocols, time-outs, callbacks) and hands
// it over with a completion. The handle and whatever its callbacks use must stay alive until
// the completion runs. Header, body and completion callbacks run on the network thread and
// must not block: heavier work (decoding, verifying, files) goes to a pool.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <platform/net/curl_module.hpp>

namespace platform::net {

// curl_global_init, once per process; false when it failed.
bool curl_ready();

class HttpClient {
public:
    using Done = std::function<void(CURLcode)>;

    explicit HttpClient(std::string thread_name = "network");
    // Ends every transfer still running (its completion sees CURLE_ABORTED_BY_CALLBACK).
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Runs the transfer; done is called exactly once, on the network thread, after the handle
    // left the client (so done may free it or start it again). Callable from any thread,
    // completions included.
    void start(CURL* easy, Done done);
    // Aborts what runs and stops the thread; later starts complete at once as aborted.
    void shutdown();
    // Until no transfer runs and no completion is running (tests use it to settle).
    void wait_idle();
    // Transfers started and not yet completed.
    std::size_t running() const;

    // The client of code that has no application at hand.
    static HttpClient& shared();

private:
    struct Pending {
        CURL* easy;
        Done done;
    };
    void ensure_thread();  // with mutex_ held
    void loop();

    std::string thread_name_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<Pending> incoming_;
    std::size_t outstanding_ = 0;
    bool stopping_ = false;
    const CurlModule* curl_ = nullptr;  // the module the thread runs on
    CURLM* multi_ = nullptr;
    std::thread thread_;
};

// Waits for a completion-style operation: start(done) and the value given to done. For tests,
// benchmarks and callers that are allowed to block.
template <class T, class Start>
T wait_for(Start&& start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    start([promise](T value) { promise->set_value(std::move(value)); });
    return future.get();
}

} // namespace platform::net
