#pragma once
// Accept failures for the servers' poll loops: accept_faults.cpp, linked into a test binary,
// takes the place of their accept call, records every call and can make them fail.
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace nalvo::testing::accept_faults {

// From now on every accept fails with `code` and takes no connection; with `times`, only the
// next that many.
void fail(int code, int times = -1);
// Accepts reach the system again.
void clear();
// Clears when it goes, so that a case that ends early leaves no fault behind.
struct ClearedAtExit {
    ~ClearedAtExit() { clear(); }
};

struct Call {
    std::chrono::steady_clock::time_point at;  // when it was made
    int error = 0;                             // 0 when it took a connection
};
// The calls since the last forget_calls (the first few thousand of them), and how many there were.
std::vector<Call> calls();
std::size_t call_count();
void forget_calls();
// Whether `count` calls since the last forget_calls ended with `error` (0: took a connection)
// within `limit`.
bool wait_for(int error, std::size_t count, std::chrono::milliseconds limit);
// Whether, within `limit`, `count` calls since the last forget_calls took a connection and a
// later one found the queue empty: the loop has taken them all and is done accepting.
bool wait_for_drained(std::size_t count, std::chrono::milliseconds limit);

// Every descriptor the process could still open, taken under a lowered limit, so that the next
// one anybody asks for fails with EMFILE. Given back, with the limit as it was, by release or
// when it goes.
class AllDescriptorsTaken {
public:
    AllDescriptorsTaken();
    ~AllDescriptorsTaken();
    AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
    AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;
    // False when the limit could not be lowered or a descriptor stayed free.
    bool full() const { return full_; }
    void release();

private:
    rlimit saved_{};
    bool lowered_ = false;
    bool full_ = false;
    std::vector<int> held_;
};

} // namespace nalvo::testing::accept_faults
