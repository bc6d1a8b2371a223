/*
 * BoundedQueue tests: make(capacity) returns a sender and a receiver handle over one queue of that
 * size. try_put reports sent, full or closed; take waits up to a limit, and try_take does not
 * wait. Closing the sender still lets queued items be taken before take reports closed, and
 * destroying the receiver ends a put_wait that is blocked on a full queue.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "windows_speech/bounded_queue.hpp"

namespace ws = nalvo::windows_speech;
using namespace std::chrono_literals;
using Queue = ws::BoundedQueue<int>;

TEST(BoundedQueue, PutsAndTakes) {
    auto [sender, receiver] = Queue::make(2);
    EXPECT_EQ(sender.try_put(1), ws::PutResult::sent);
    EXPECT_EQ(sender.try_put(2), ws::PutResult::sent);
    // Capacity 2 holds 1 and 2, so the third put finds the queue full.
    EXPECT_EQ(sender.try_put(3), ws::PutResult::full);
    int value = 0;
    EXPECT_EQ(receiver.take(value, 10ms), ws::TakeStatus::item);
    EXPECT_EQ(value, 1);
    sender.close();
    // What was queued is still handed out after the sender has gone, then the queue is closed.
    EXPECT_EQ(receiver.try_take(value), ws::TakeStatus::item);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(receiver.take(value, 10ms), ws::TakeStatus::closed);
    EXPECT_EQ(sender.try_put(4), ws::PutResult::closed);
}

TEST(BoundedQueue, TakeTimesOutWhileTheSenderIsThere) {
    auto [sender, receiver] = Queue::make(1);
    int value = 0;
    EXPECT_EQ(receiver.take(value, 20ms), ws::TakeStatus::timed_out);
    // An empty queue with its sender still there gives timed_out from try_take as well; there is
    // no separate empty status.
    EXPECT_EQ(receiver.try_take(value), ws::TakeStatus::timed_out);
}

// A put that waits for room gives up as soon as the reader has returned.
TEST(BoundedQueue, WaitingPutEndsWhenTheReaderGoes) {
    auto [sender, receiver] = Queue::make(1);
    ASSERT_EQ(sender.try_put(1), ws::PutResult::sent);
    auto put = std::async(std::launch::async, [&sender = sender] { return sender.put_wait(2); });
    // The put is shown to be blocked on the full queue before the receiver goes.
    EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
    { auto gone = std::move(receiver); }
    ASSERT_EQ(put.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(put.get(), ws::PutResult::closed);
}

TEST(BoundedQueue, WaitingPutTakesRoomWhenItFrees) {
    auto [sender, receiver] = Queue::make(1);
    ASSERT_EQ(sender.try_put(1), ws::PutResult::sent);
    auto put = std::async(std::launch::async, [&sender = sender] { return sender.put_wait(2); });
    int value = 0;
    // Taking 1 frees the only slot, which the waiting put then fills with 2.
    ASSERT_EQ(receiver.take(value, 5s), ws::TakeStatus::item);
    ASSERT_EQ(put.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(put.get(), ws::PutResult::sent);
    ASSERT_EQ(receiver.take(value, 5s), ws::TakeStatus::item);
    EXPECT_EQ(value, 2);
}
