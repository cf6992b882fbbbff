#include <vantrix.h>

#include "fault_malloc.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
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

// ---- an owner that ended inside the section, and its kernel id given again --

struct Newcomer {
    TOSHandle lock;
    std::atomic<uint32_t> tid{0};
    std::atomic<int32_t> try_enter{-2};
    std::atomic<int32_t> leave{-2};
};

uint32_t calling_thread_id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint32_t enter_for_good(void *pArgument)
{
    auto *owner = static_cast<Newcomer *>(pArgument);
    OSCriticalSection_Enter(owner->lock);
    owner->tid = calling_thread_id();
    pause();
    return 0;
}

uint32_t try_the_section(void *pArgument)
{
    auto *newcomer = static_cast<Newcomer *>(pArgument);
    newcomer->tid = calling_thread_id();
    newcomer->try_enter = OSCriticalSection_TryEnter(newcomer->lock);
    newcomer->leave = OSCriticalSection_Leave(newcomer->lock);
    return 0;
}

bool start(TOSHandle *thread, TOSThreadEntry entry, Newcomer *record)
{
    TOSThreadParam param = {0, record, 100, 0, 0, entry};
    return OSThread_Initial(thread, &param) == 0 && OSThread_Start(*thread) == 0;
}

// The next kernel id this pid namespace gives, as its /proc says.
bool give_next_id(uint32_t tid)
{
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(tid - 1);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// In a pid namespace of its own: 0 passed, 1 failed, 2 could not arrange it.
int newcomer_with_the_owners_id()
{
    // A propagation change ignores source and type; memcheck wants them readable.
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0)
        return 2;
    OSThread_KeyCreate();
    Newcomer owner, newcomer;
    if (OSCriticalSection_Initial(&owner.lock) != 0)
        return 2;
    newcomer.lock = owner.lock;
    TOSHandle owner_thread = nullptr, newcomer_thread = nullptr;
    if (!start(&owner_thread, enter_for_good, &owner))
        return 2;
    while (owner.tid == 0)
        usleep(1000);
    if (OSThread_Terminate(owner_thread) != 0 || OSThread_WaitFor(owner_thread, 5000, nullptr) != 0)
        return 2;
    while (syscall(SYS_tgkill, getpid(), owner.tid.load(), 0) == 0)
        usleep(1000);
    if (!give_next_id(owner.tid) || !start(&newcomer_thread, try_the_section, &newcomer) ||
        OSThread_WaitFor(newcomer_thread, 5000, nullptr) != 0 || newcomer.tid != owner.tid)
        return 2;
    const bool stays_held = newcomer.try_enter == 0 && newcomer.leave == EPERM;
    if (!stays_held)
        fprintf(stderr, "the thread given the ended owner's id: TryEnter %d, Leave %d\n",
                static_cast<int>(newcomer.try_enter), static_cast<int>(newcomer.leave));
    return stays_held ? 0 : 1;
}

// Kernel ids come back once their thread has ended (pid_max is often 32768):
// a thread given the id of an owner that ended inside a section is not its
// owner, and the section stays held for it as for every other thread.
TEST(CriticalSectionOwnerGone, ThreadGivenTheOwnersIdIsNotTheOwner)
{
    if (getenv("VANTRIX_EMULATOR") != nullptr)
        GTEST_SKIP() << "qemu-user stops on a thread started in the fork child of a threaded process";
    if (vxtest::kThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer does not run threads started in the fork child of a threaded process";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            _exit(2);
        const pid_t first = fork();
        if (first == 0)
            _exit(newcomer_with_the_owners_id());
        // The first process of a pid namespace ignores alarm(): bounded here.
        int status = 0;
        for (int tries = 0; tries < 200 && waitpid(first, &status, WNOHANG) == 0; ++tries)
            usleep(50 * 1000);
        if (waitpid(first, &status, WNOHANG) == 0) {
            kill(first, SIGKILL);
            (void)waitpid(first, &status, 0);
            _exit(3);
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no pid namespace of its own here (needs root and /proc/sys/kernel/ns_last_pid)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the section opened to that thread; 3: it did not finish";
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
