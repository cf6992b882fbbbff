#include <vantrix.h>

#include "fault_malloc.h"
#include "refuse_pthread.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <thread>

namespace {

// When not 0, the next try-lock refuses with this error number and changes
// nothing: the recursion limit (EAGAIN) lies about 2^32 entries away.
std::atomic<int> g_next_trylock_refusal{0};

} // namespace

extern "C" int pthread_mutex_trylock(pthread_mutex_t *mutex)
{
    using Fn = int (*)(pthread_mutex_t *);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    const int refusal = g_next_trylock_refusal.exchange(0);
    return refusal != 0 ? refusal : real(mutex);
}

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

TEST_F(CriticalSectionTest, TryEnterGivesOneOnlyWhenItEntered)
{
    struct Case {
        int platform_result;
        int32_t expected;
    };
    const Case cases[] = {{0, 1}, {EBUSY, 0}, {EAGAIN, 0}, {EINVAL, 0}, {EOWNERDEAD, 0}, {ENOTRECOVERABLE, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.platform_result == 0 ? "entered" : strerrorname_np(c.platform_result));
        g_next_trylock_refusal = c.platform_result;
        EXPECT_EQ(OSCriticalSection_TryEnter(lock_), c.expected);
        // Each 1 matched by one Leave frees the lock, and no 0 needs one.
        if (c.expected == 1) {
            EXPECT_EQ(OSCriticalSection_Leave(lock_), 0);
        }
        EXPECT_EQ(try_enter_from_other_thread(), 1);
    }
}

TEST_F(CriticalSectionTest, RefusedTryEnterByTheHolderAddsNoEntry)
{
    ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
    g_next_trylock_refusal = EAGAIN;
    EXPECT_EQ(OSCriticalSection_TryEnter(lock_), 0);
    ASSERT_EQ(OSCriticalSection_Leave(lock_), 0);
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
    EXPECT_EQ(vxtest::expect_heap_exhaustion_gives_two(OSCriticalSection_Initial, OSCriticalSection_Release), 1);
}

TEST(CriticalSectionLifecycle, RefusedLockGivesMinusOneANullHandleAndNoLeak)
{
    vxtest::expect_refusal_gives_minus_one(vxtest::refuse_mutex_type_call, 1, OSCriticalSection_Initial);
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
