// The process ends only after its background threads have ended, their
// thread-local data included.
#include "base/background_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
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

long virtualMemoryKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stol(line.substr(7));
    return -1;
}

// A thread that ended keeps its stack until it is joined: a process that
// starts many (a product asking for connectivity checks now and then) must
// not keep them all until it ends.
TEST(BackgroundThreadsTest, EndedThreadsDoNotPileUpUntilTheEnd)
{
    ASSERT_TRUE(joinBackgroundThreads(std::chrono::seconds(30)));
    const long before = virtualMemoryKiB();
    for (int i = 0; i < 200; ++i) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        ASSERT_TRUE(startBackgroundThread([done] { done->set_value(); }));
        finished.wait();
    }
    const long grown = virtualMemoryKiB() - before;
    EXPECT_TRUE(joinBackgroundThreads(std::chrono::seconds(30)));
    // Each kept stack is several MiB of address space; two or three may be
    // unjoined at any moment.
    EXPECT_LT(grown, 100 * 1024) << "KiB of address space kept by 200 ended threads";
}

}  // namespace
}  // namespace vexil
