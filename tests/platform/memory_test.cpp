// A freed dictionary leaves the process, also after a larger one was freed.
#include "platform/memory.h"

#include "support/process_status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VEXIL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define VEXIL_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace vexil {
namespace {

char* volatile keptBlock = nullptr;  // keeps the compiler from dropping the blocks

char* usedBlock(size_t bytes)
{
    char* block = static_cast<char*>(std::malloc(bytes));
    if (block)
        std::memset(block, 1, bytes);
    keptBlock = block;
    return block;
}

TEST(MemoryTest, ABlockSmallerThanOneFreedBeforeGoesBackWhenFreed)
{
#ifdef VEXIL_SANITIZER_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks on purpose";
#endif
    returnLargeBlocksToTheSystem();
    constexpr size_t kLarge = size_t(24) << 20;
    constexpr size_t kSmaller = size_t(8) << 20;
    // One dictionary's worth, used and freed: left to itself, the C library
    // would from now on take blocks up to this size from its heap.
    char* large = usedBlock(kLarge);
    ASSERT_NE(large, nullptr);
    std::free(large);

    char* smaller = usedBlock(kSmaller);
    ASSERT_NE(smaller, nullptr);
    const long held = test::ownStatusKiB("VmRSS");
    std::free(smaller);
    const long released = held - test::ownStatusKiB("VmRSS");
    EXPECT_GT(released, long(kSmaller / 1024 / 2)) << "KiB given back when an 8 MiB block was freed";
}

}  // namespace
}  // namespace vexil
