#include <vantrix.h>

#include "fault_malloc.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <errno.h>

#include <thread>

namespace {

class CriticalSectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(OSCriticalSection_Initial(&lock_), 0); }
    void TearDown() override { EXPECT_EQ(OSCriticalSection_Release(&lock_), 0); }

    int32_t try_enter_from_other_thread()
    {
        int32_t result = -1;
        std::thread other([&] {
            result = OSCriticalSection_TryEnter(lock_);
            if (result == 1)
                OSCriticalSection_Leave(lock_);
        });
        other.join();
        return result;
    }

    TOSHandle lock_ = nullptr;
};

TEST_F(CriticalSectionTest, HolderReentersAndLeavesOncePerEntry)
{
    ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
    ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
    ASSERT_EQ(OSCriticalSection_TryEnter(lock_), 1);
    EXPECT_EQ(try_enter_from_other_thread(), 0);
    ASSERT_EQ(OSCriticalSection_Leave(lock_), 0);
    ASSERT_EQ(OSCriticalSection_Leave(lock_), 0);
    EXPECT_EQ(try_enter_from_other_thread(), 0);
    ASSERT_EQ(OSCriticalSection_Leave(lock_), 0);
    EXPECT_EQ(try_enter_from_other_thread(), 1);
}

TEST_F(CriticalSectionTest, LeaveByNonHolderIsRefusedWithEperm)
{
    if (vxtest::kThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer stops on the deliberate unlock by a non-holder";
    EXPECT_EQ(OSCriticalSection_Leave(lock_), EPERM);
    ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
    int32_t other_result = 0;
    std::thread other([&] { other_result = OSCriticalSection_Leave(lock_); });
    other.join();
    EXPECT_EQ(other_result, EPERM);
    EXPECT_EQ(try_enter_from_other_thread(), 0);
    EXPECT_EQ(OSCriticalSection_Leave(lock_), 0);
}

TEST_F(CriticalSectionTest, EnterBlocksUntilTheHolderLeaves)
{
    ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        OSCriticalSection_Enter(lock_);
        entered = true;
        OSCriticalSection_Leave(lock_);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    OSCriticalSection_Leave(lock_);
    other.join();
    EXPECT_TRUE(entered);
}

// The section's record in its fixed order: the family tag, the lock's futex
// word, then the holder's entries, set here next to the limit rather than
// entered 2^32 - 2 times.
struct LockState {
    uint32_t tag;
    uint32_t word;
    uint32_t depth;
};

TEST_F(CriticalSectionTest, AtTheEntryLimitTryEnterGivesZeroAndAddsNoEntry)
{
    ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
    LockState *state = static_cast<LockState *>(lock_);
    state->depth = UINT32_MAX - 1;
    EXPECT_EQ(OSCriticalSection_TryEnter(lock_), 1);
    EXPECT_EQ(OSCriticalSection_TryEnter(lock_), 0);
    EXPECT_EQ(OSCriticalSection_Enter(lock_), EAGAIN);
    EXPECT_EQ(state->depth, UINT32_MAX);
    EXPECT_EQ(try_enter_from_other_thread(), 0);
    // Every entry but the last undone at once; the last Leave frees it.
    state->depth = 1;
    EXPECT_EQ(OSCriticalSection_Leave(lock_), 0);
    EXPECT_EQ(try_enter_from_other_thread(), 1);
}

TEST(CriticalSectionLifecycle, ReleaseNullsTheHandleAndAcceptsNullTwice)
{
    TOSHandle lock = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&lock), 0);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(OSCriticalSection_Release(&lock), 0);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(OSCriticalSection_Release(&lock), 0);
    EXPECT_EQ(OSCriticalSection_Release(nullptr), 0);
}

TEST(CriticalSectionLifecycle, HeapExhaustionGivesTwoAndANullHandle)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    EXPECT_EQ(vxtest::expect_heap_exhaustion_gives_two(OSCriticalSection_Initial, OSCriticalSection_Release), 1);
}

using CriticalSectionDeathTest = ::testing::Test;

TEST(CriticalSectionDeathTest, NullHandleStopsEveryLockOperation)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(OSCriticalSection_Enter(nullptr),
                 vxtest::assertion_report("csection", "OSCriticalSection_Enter", "hObject"));
    EXPECT_DEATH(OSCriticalSection_Leave(nullptr),
                 vxtest::assertion_report("csection", "OSCriticalSection_Leave", "hObject"));
    EXPECT_DEATH(OSCriticalSection_TryEnter(nullptr),
                 vxtest::assertion_report("csection", "OSCriticalSection_TryEnter", "hObject"));
}

} // namespace
