// Events, threads and the scaled clock.
#include "core/clock.h"
#include "core/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

// Two sets before a wait release only one wait, and the next times out. A reset discards a signal
// that nobody has waited for yet.
TEST(Event, AutoResetConsumesOneSignal)
{
    tessavo::Event event;
    EXPECT_EQ(event.wait(0), tessavo::WaitResult::TimedOut);
    EXPECT_TRUE(event.set());
    EXPECT_TRUE(event.set());  // signals do not count up
    EXPECT_EQ(event.wait(1000), tessavo::WaitResult::Signalled);
    EXPECT_EQ(event.wait(0), tessavo::WaitResult::TimedOut);
    event.set();
    event.reset();
    EXPECT_EQ(event.wait(0), tessavo::WaitResult::TimedOut);
}

TEST(Event, ASignalFromAnotherThreadEndsTheWait)
{
    tessavo::Event event;
    tessavo::Thread thread;
    ASSERT_TRUE(thread.start(
        [](void* arg) -> unsigned {
            tessavo::sleepMs(5);
            static_cast<tessavo::Event*>(arg)->set();
            return 0;
        },
        &event));
    // The long limit only bounds a failure. The signal is kept until consumed, so the wait
    // succeeds even if the thread sets it first.
    EXPECT_EQ(event.wait(60000), tessavo::WaitResult::Signalled);
    // The thread uses the event through a raw pointer, so it must be finished before the event
    // goes out of scope.
    thread.join();
}

TEST(Thread, RunningEndsWhenTheProcedureReturns)
{
    std::atomic<bool> release{false};
    tessavo::Thread thread;
    EXPECT_FALSE(thread.running());
    EXPECT_FALSE(thread.started());
    ASSERT_TRUE(thread.start(
        [](void* arg) -> unsigned {
            // Holds the procedure until the test releases it, so running() is checked while the
            // thread is certain to be alive.
            while (!static_cast<std::atomic<bool>*>(arg)->load())
                tessavo::sleepMs(1);
            return 0;
        },
        &release));
    EXPECT_TRUE(thread.running());
    EXPECT_NE(thread.id(), 0u);
    release.store(true);
    thread.join();
    EXPECT_FALSE(thread.running());
}

TEST(Clock, ScaleShortensTimeOuts)
{
    // At this scale the wait of 2000 and the sleep of 3000 take about 2 and 3 ms. Unscaled they
    // would need 5 s, which the 4 s limit below detects.
    tessavo::setTimeScale(0.001);
    const auto start = std::chrono::steady_clock::now();
    tessavo::Event event;
    EXPECT_EQ(event.wait(2000), tessavo::WaitResult::TimedOut);  // 2 ms of real time
    tessavo::sleepMs(3000);
    EXPECT_EQ(tessavo::scaledMs(1000), std::chrono::milliseconds(1));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    tessavo::setTimeScale(0);  // back to the environment's value
    EXPECT_LT(elapsed, std::chrono::seconds(4)) << "the scale was not applied";
    // Zero and negative durations both give zero, so no caller gets a negative time-out.
    EXPECT_EQ(tessavo::scaledMs(0).count(), 0);
    EXPECT_EQ(tessavo::scaledMs(-5).count(), 0);
}

TEST(Clock, DeadlineExpires)
{
    // The scale is global to the process, which is why the test sets it back at its end.
    tessavo::setTimeScale(0.001);
    tessavo::Deadline deadline(5);
    // At this scale 100000 amounts to 100 ms, ample for a check made right after construction.
    EXPECT_FALSE(tessavo::Deadline(100000).expired());
    while (!deadline.expired())
        tessavo::sleepMs(1);
    // Once expired, the remaining time stays at zero and does not turn negative.
    EXPECT_EQ(deadline.remaining().count(), 0);
    tessavo::setTimeScale(0);
}

}  // namespace
