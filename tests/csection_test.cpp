/*
 * Exercises the critical section through its public calls: re-entry by the holder, refusal of
 * others, bounded entry, the entry limit, release and null handles. Ownership belongs to a thread,
 * so most checks need a second one, and atomics or a join carry its answers back. The limit tests
 * write the entry count straight into the section's memory and so depend on its layout. Tests that
 * could hang or need a pid namespace run in child processes, whose end or exit status gives the
 * verdict.
 */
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
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

class CriticalSectionTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running; TearDown then gets a null handle,
    // which Release accepts.
    void SetUp() override { ASSERT_EQ(OSCriticalSection_Initial(&lock_), 0); }
    void TearDown() override { EXPECT_EQ(OSCriticalSection_Release(&lock_), 0); }

    // Asks whether the section is free: 1 if so, 0 if held. It takes a thread of its own because
    // the holder's TryEnter would succeed as a re-entry. An entry gained is left at once, so the
    // probe changes nothing.
    int32_t try_enter_from_other_thread()
    {
        int32_t result = -1;
        std::thread other([&] {
            result = OSCriticalSection_TryEnter(lock_);
            if (result == 1)
                OSCriticalSection_Leave(lock_);
        });
        // The join comes before result is read, so a plain integer is enough.
        other.join();
        return result;
    }

    TOSHandle lock_ = nullptr;
};

// The entries go 1, 2, 3 and back to 2, 1, 0; the other thread is let in only at 0.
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
    // Nobody holds the section here; below, another thread does. Both kinds of non-holder must get
    // EPERM.
    EXPECT_EQ(OSCriticalSection_Leave(lock_), EPERM);
    ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
    int32_t other_result = 0;
    std::thread other([&] { other_result = OSCriticalSection_Leave(lock_); });
    other.join();
    EXPECT_EQ(other_result, EPERM);
    // The refused Leave must not have opened the section or used up the holder's single entry.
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
    // A delay can only hide an error here, never cause a false failure: if the other thread is
    // slow to start, entered is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    OSCriticalSection_Leave(lock_);
    other.join();
    EXPECT_TRUE(entered);
}

// The section's record in its fixed order: the family tag, the lock's futex
// word, then the holder's entries, set here next to the limit rather than
// entered 2^32 - 2 times. The lock holds a pointer, so it starts at the
// pointer's alignment.
struct LockState {
    uint32_t tag;
    // With 8-byte pointers the word lies at offset 8 and depth at 12; with 4-byte pointers, at 4
    // and 8. The tests that write depth rely on this matching the library's record.
    alignas(void *) uint32_t word;
    uint32_t depth;
};

TEST_F(CriticalSectionTest, AtTheEntryLimitTryEnterGivesZeroAndAddsNoEntry)
{
    ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
    LockState *state = static_cast<LockState *>(lock_);
    // One entry short of the limit: the next TryEnter reaches UINT32_MAX and the one after is
    // refused. Writing the field directly is possible because this thread holds the section and no
    // other is running.
    state->depth = UINT32_MAX - 1;
    EXPECT_EQ(OSCriticalSection_TryEnter(lock_), 1);
    EXPECT_EQ(OSCriticalSection_TryEnter(lock_), 0);
    // Enter names the limit with EAGAIN, while TryEnter answers 0 just as it does for a section
    // held by another thread.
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
    // One record per thread, used for the owner as well as the newcomer; both records name the
    // same section.
    TOSHandle lock;
    // 0 means not yet reported; the main thread polls the owner's value for that.
    std::atomic<uint32_t> tid{0};
    // -2 is none of the expected answers 0, 1 and EPERM, so a call that was not made cannot pass
    // for one that was.
    std::atomic<int32_t> try_enter{-2};
    std::atomic<int32_t> leave{-2};
};

// The kernel's id as seen in the caller's pid namespace, the same numbering that tgkill and
// ns_last_pid use there. A pthread_t would not do.
uint32_t calling_thread_id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint32_t enter_for_good(void *pArgument)
{
    auto *owner = static_cast<Newcomer *>(pArgument);
    OSCriticalSection_Enter(owner->lock);
    // Stored only after the entry, so a nonzero tid tells the main thread that the section is
    // already held.
    owner->tid = calling_thread_id();
    // Stays here holding the section until it is terminated; pause is a cancellation point, and no
    // Leave follows.
    pause();
    return 0;
}

uint32_t try_the_section(void *pArgument)
{
    auto *newcomer = static_cast<Newcomer *>(pArgument);
    newcomer->tid = calling_thread_id();
    newcomer->try_enter = OSCriticalSection_TryEnter(newcomer->lock);
    // Tried even after a refused TryEnter: a library that knew its owner by kernel id alone would
    // accept this Leave.
    newcomer->leave = OSCriticalSection_Leave(newcomer->lock);
    return 0;
}

bool start(TOSHandle *thread, TOSThreadEntry entry, Newcomer *record)
{
    // In field order: stack size, argument, priority, two reserved words, entry. The record must
    // outlive the thread, which gets only its address.
    TOSThreadParam param = {0, record, 100, 0, 0, entry};
    return OSThread_Initial(thread, &param) == 0 && OSThread_Start(*thread) == 0;
}

// The next kernel id this pid namespace gives, as its /proc says.
bool give_next_id(uint32_t tid)
{
    // The file holds the last id given in this namespace, and writing it needs privilege. Failure
    // makes the caller report that the case could not be arranged.
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0)
        return false;
    // The kernel gives the number after the last one: to get 7 again, 6 is written.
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
    // Terminating the owner before it has entered would leave a free section and test nothing.
    // This loop has no limit of its own; the process that forked this one sets it.
    while (owner.tid == 0)
        usleep(1000);
    if (OSThread_Terminate(owner_thread) != 0 || OSThread_WaitFor(owner_thread, 5000, nullptr) != 0)
        return 2;
    // The library's wait may end before the kernel has let go of the id. Signal 0 delivers nothing
    // and only asks whether the thread exists; once the call fails, the id can be given again.
    while (syscall(SYS_tgkill, getpid(), owner.tid.load(), 0) == 0)
        usleep(1000);
    // The id is set right before the start, as any thread or process created in between would take
    // it. The comparison of the two tids confirms that the reuse happened; otherwise the run
    // counts as not arranged.
    if (!give_next_id(owner.tid) || !start(&newcomer_thread, try_the_section, &newcomer) ||
        OSThread_WaitFor(newcomer_thread, 5000, nullptr) != 0 || newcomer.tid != owner.tid)
        return 2;
    // The section must look held by someone else: no entry by TryEnter and no right to leave.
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
        // A new pid namespace takes in only children made after the call, hence the second fork,
        // whose child becomes its first process. The separate mount namespace keeps the new /proc
        // from the rest of the system.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            _exit(2);
        const pid_t first = fork();
        // _exit, not exit, so that the forked copy does not run the test program's own exit
        // handlers.
        if (first == 0)
            _exit(newcomer_with_the_owners_id());
        // The first process of a pid namespace ignores alarm(): bounded here.
        int status = 0;
        // 200 tries of 50 ms give about 10 seconds. A wait that reaps the child returns its pid,
        // which ends the loop with status filled in.
        for (int tries = 0; tries < 200 && waitpid(first, &status, WNOHANG) == 0; ++tries)
            usleep(50 * 1000);
        // Gives 0 only while the child still runs; one already reaped above gives -1 and keeps its
        // status.
        if (waitpid(first, &status, WNOHANG) == 0) {
            // Killing the first process of a pid namespace makes the kernel end all others in it,
            // so no thread or process stays behind.
            kill(first, SIGKILL);
            (void)waitpid(first, &status, 0);
            _exit(3);
        }
        // Hands the inner verdict on; an end by a signal counts as 3, not finished.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "no pid namespace of its own here (needs root and /proc/sys/kernel/ns_last_pid)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the section opened to that thread; 3: it did not finish";
}

// ---- bounded entry --------------------------------------------------------

struct EnterWithinCase {
    const char *name;
    uint32_t timeout;
};

// Lets gtest print a case by its name instead of its raw bytes.
std::ostream &operator<<(std::ostream &out, const EnterWithinCase &c)
{
    return out << c.name;
}

const EnterWithinCase kEnterWithinCases[] = {{"Zero", 0}, {"TwentyMilliseconds", 20}, {"QuarterSecond", 250}};

class CriticalSectionEnterWithin : public ::testing::TestWithParam<EnterWithinCase> {};

// Held by another thread for the whole time-out: -1 no earlier than the
// time-out (at once for 0), and the caller holds nothing.
TEST_P(CriticalSectionEnterWithin, GivesUpAfterTheTimeOutOnAHeldSection)
{
    // The same time-out is used twice: against the held section, where it must run out, and
    // against the free one, where even 0 must succeed.
    const uint32_t timeout = GetParam().timeout;
    TOSHandle lock = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&lock), 0);
    std::atomic<bool> held{false}, leave{false};
    std::thread holder([&] {
        OSCriticalSection_Enter(lock);
        held = true;
        // Keeps hold until told, so the section cannot come free during the measured wait.
        while (!leave)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        OSCriticalSection_Leave(lock);
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(OSCriticalSection_EnterWithin(lock, timeout), -1);
    const double waited = vxtest::elapsed_ms(before);
    EXPECT_GE(waited, static_cast<double>(timeout));
    // Two seconds of slack for a loaded machine; only the lower bound is strict.
    EXPECT_LT(waited, timeout + 2000.0);
    // Leave answers EPERM to a non-holder, which makes it a test of ownership.
    EXPECT_EQ(OSCriticalSection_Leave(lock), EPERM) << "gave up, yet holds it";
    leave = true;
    holder.join();
    EXPECT_EQ(OSCriticalSection_EnterWithin(lock, timeout), 0) << "free";
    EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
    EXPECT_EQ(OSCriticalSection_Release(&lock), 0);
}

INSTANTIATE_TEST_SUITE_P(TimeOuts, CriticalSectionEnterWithin, ::testing::ValuesIn(kEnterWithinCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CriticalSectionTest, EnterWithinByTheHolderAddsAnEntryOfItsOwn)
{
    // The holder never has to wait for itself, so 0, a short time and the largest value must all
    // succeed at once.
    for (uint32_t timeout : {0u, 50u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(timeout);
        ASSERT_EQ(OSCriticalSection_EnterWithin(lock_, timeout), 0);
        ASSERT_EQ(OSCriticalSection_EnterWithin(lock_, timeout), 0);
        EXPECT_EQ(OSCriticalSection_Leave(lock_), 0);
        // One of two entries is left, so the section is still held; the second Leave opens it.
        EXPECT_EQ(try_enter_from_other_thread(), 0);
        EXPECT_EQ(OSCriticalSection_Leave(lock_), 0);
        EXPECT_EQ(try_enter_from_other_thread(), 1);
    }
}

TEST_F(CriticalSectionTest, EnterWithinEntersAsSoonAsTheHolderLeaves)
{
    for (uint32_t timeout : {10000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(timeout);
        ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
        // EnterWithin is expected to give 0 or -1, so 1 means that the call has not returned yet.
        std::atomic<int32_t> result{1};
        std::thread waiter([&] {
            result = OSCriticalSection_EnterWithin(lock_, timeout);
            if (result == 0)
                OSCriticalSection_Leave(lock_);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(result.load(), 1) << "entered a held section";
        EXPECT_EQ(OSCriticalSection_Leave(lock_), 0);
        waiter.join();
        EXPECT_EQ(result.load(), 0);
    }
}

TEST_F(CriticalSectionTest, AtTheEntryLimitEnterWithinGivesMinusOne)
{
    ASSERT_EQ(OSCriticalSection_Enter(lock_), 0);
    LockState *state = static_cast<LockState *>(lock_);
    // At the full count, set directly. Even the largest time-out must return, since the holder
    // would be waiting for its own Leave. The answer is -1, as for a time-out, where Enter gives
    // EAGAIN.
    state->depth = UINT32_MAX;
    EXPECT_EQ(OSCriticalSection_EnterWithin(lock_, 0), -1);
    EXPECT_EQ(OSCriticalSection_EnterWithin(lock_, 20), -1);
    EXPECT_EQ(OSCriticalSection_EnterWithin(lock_, 0xFFFFFFFF), -1);
    EXPECT_EQ(state->depth, UINT32_MAX);
    // Brings the count back to the one real entry, so that a single Leave frees the section before
    // TearDown releases it.
    state->depth = 1;
    EXPECT_EQ(OSCriticalSection_Leave(lock_), 0);
}

// Waiters that give up after a millisecond or two, and others that wait
// without limit, on a section that changes hands all the time: whoever
// gives up must not take with it the wake-up that a waiter without limit
// needs, or that one sleeps on a free section and the child's alarm ends it.
void giving_up_strands_no_waiter()
{
    TOSHandle lock = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&lock), 0);
    constexpr int kRounds = 2000;
    std::atomic<int> entered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The time-out alternates between 1 and 2 ms, and t shifts the phase: thread 0
                // goes 1, 2, 1 while thread 1 goes 2, 1, 2. Giving up is a normal outcome and is
                // not counted.
                if (OSCriticalSection_EnterWithin(lock, 1 + (i + t) % 2) == 0) {
                    entered.fetch_add(1);
                    OSCriticalSection_Leave(lock);
                }
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(OSCriticalSection_Enter(lock), 0);
                entered.fetch_add(1);
                // Holding for 200 microseconds keeps the section contended, so that waits pile up
                // and short time-outs can run out.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                OSCriticalSection_Leave(lock);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // The two threads without limit must enter each time, 2 * 2000 = 4000 in all; the bounded ones
    // add an unpredictable number, so this is a lower bound.
    EXPECT_GE(entered.load(), 2 * kRounds);
    // Every entry was matched by a Leave, so the main thread finds the section free.
    EXPECT_EQ(OSCriticalSection_TryEnter(lock), 1);
    EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
    EXPECT_EQ(OSCriticalSection_Release(&lock), 0);
}

TEST(CriticalSectionEnterWithinStress, GivingUpStrandsNoWaiter)
{
    VX_EXPECT_FINISHES_WITHIN(60, giving_up_strands_no_waiter());
}

// The holder leaves just as the bounded waiters' deadlines pass, so the
// leave's wake-up often reaches a waiter whose deadline has passed too: it
// must still try the section, or the waiter without limit sleeps on a free
// section (and the child's alarm ends it).
void giving_up_at_the_deadline_as_the_holder_leaves()
{
    constexpr int kRounds = 300;
    constexpr uint32_t kHoldMs = 3;
    for (int round = 0; round < kRounds; ++round) {
        // A fresh section each round, so every round starts with no waiters and no state from the
        // last.
        TOSHandle lock = nullptr;
        ASSERT_EQ(OSCriticalSection_Initial(&lock), 0);
        ASSERT_EQ(OSCriticalSection_Enter(lock), 0);
        // Counts threads about to make their call; it cannot show that they already sleep in it.
        std::atomic<int> asleep{0};
        std::vector<std::thread> waiters;
        for (int t = 0; t < 3; ++t) {
            waiters.emplace_back([&] {
                asleep.fetch_add(1);
                // Both outcomes are right here: the deadline and the Leave race on purpose. An
                // entry gained must be left, or the waiter without limit would be stuck.
                if (OSCriticalSection_EnterWithin(lock, kHoldMs) == 0)
                    OSCriticalSection_Leave(lock);
            });
        }
        waiters.emplace_back([&] {
            asleep.fetch_add(1);
            OSCriticalSection_Enter(lock);
            OSCriticalSection_Leave(lock);
        });
        // Three bounded waiters and one without limit make 4.
        while (asleep.load() < 4)
            std::this_thread::yield();
        // As long as the waiters' own time-out and started at nearly the same moment, so the Leave
        // falls close to their deadlines.
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
        OSCriticalSection_Leave(lock);
        for (std::thread &waiter : waiters)
            waiter.join();
        EXPECT_EQ(OSCriticalSection_Release(&lock), 0);
    }
}

TEST(CriticalSectionEnterWithinStress, GivingUpAtTheDeadlineAsTheHolderLeavesStrandsNoWaiter)
{
    VX_EXPECT_FINISHES_WITHIN(60, giving_up_at_the_deadline_as_the_holder_leaves());
}

TEST(CriticalSectionLifecycle, ReleaseNullsTheHandleAndAcceptsNullTwice)
{
    TOSHandle lock = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&lock), 0);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(OSCriticalSection_Release(&lock), 0);
    EXPECT_EQ(lock, nullptr);
    // The handle is null by now; a pointer to a null handle and a null pointer both give 0.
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
    // This style runs the test program anew for each death statement instead of only forking,
    // which suits a process that may have had threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected report names the module, the public call and the parameter, so a plain crash on
    // the null handle would not pass.
    EXPECT_DEATH(OSCriticalSection_Enter(nullptr),
                 vxtest::assertion_report("csection", "OSCriticalSection_Enter", "hObject"));
    EXPECT_DEATH(OSCriticalSection_Leave(nullptr),
                 vxtest::assertion_report("csection", "OSCriticalSection_Leave", "hObject"));
    EXPECT_DEATH(OSCriticalSection_TryEnter(nullptr),
                 vxtest::assertion_report("csection", "OSCriticalSection_TryEnter", "hObject"));
}

} // namespace
