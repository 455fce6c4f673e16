// The process ends only after its background threads have ended, their
// thread-local data included.
#include "base/background_threads.h"

#include "support/process_status.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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

// A thread that ended keeps its stack until it is joined: a process that
// starts many (a product asking for connectivity checks now and then) must
// not keep them all until it ends.
TEST(BackgroundThreadsTest, EndedThreadsDoNotPileUpUntilTheEnd)
{
    // A known stack size, whatever the shell's limit, so that the address
    // space of 200 kept stacks (1600 MiB) stands far above what the C library
    // keeps anyway: a malloc arena (64 MiB), its cache of joined stacks
    // (40 MiB) and the few threads not joined yet.
    constexpr size_t stackBytes = 8u << 20;
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_default_np(&attributes), 0);
    size_t previousStack = 0;
    pthread_attr_getstacksize(&attributes, &previousStack);
    pthread_attr_setstacksize(&attributes, stackBytes);
    ASSERT_EQ(pthread_setattr_default_np(&attributes), 0);

    ASSERT_TRUE(joinBackgroundThreads(std::chrono::seconds(30)));
    const long before = test::ownStatusKiB("VmSize");
    for (int i = 0; i < 200; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        ASSERT_TRUE(startBackgroundThread([done] { done->set_value(); }));
        finished.wait();
    }
    const long grown = test::ownStatusKiB("VmSize") - before;
    EXPECT_TRUE(joinBackgroundThreads(std::chrono::seconds(30)));
    EXPECT_LT(grown, 400 * 1024) << "KiB of address space kept by 200 ended threads";

    pthread_attr_setstacksize(&attributes, previousStack);
    pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
}

}  // namespace
}  // namespace vexil
