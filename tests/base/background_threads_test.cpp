// The process ends only after its background threads have ended, their
// thread-local data included.
#include "base/background_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vexil {
namespace {

std::atomic<bool> threadDataFreed{false};

// Thread-local data whose destruction takes a while, as a library's per-thread
// state may: it runs after the thread's work has returned.
struct SlowThreadData {
    ~SlowThreadData()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        threadDataFreed = true;
    }
};

TEST(BackgroundThreadsTest, JoinWaitsForTheWorkAndTheThreadsOwnData)
{
    threadDataFreed = false;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(startBackgroundThread([released] {
        thread_local SlowThreadData data;
        (void)&data;
        released.wait();
    }));

    EXPECT_FALSE(joinBackgroundThreads(std::chrono::milliseconds(50))) << "the work has not returned yet";

    release.set_value();
    EXPECT_TRUE(joinBackgroundThreads(std::chrono::seconds(30)));
    EXPECT_TRUE(threadDataFreed) << "joined before the thread-local data was freed";
    EXPECT_TRUE(joinBackgroundThreads(std::chrono::milliseconds(0))) << "nothing is left";
}

}  // namespace
}  // namespace vexil
