// Event flags: what Set, Clear, Get and WaitFor return and leave; several
// waiters served by one Set; clearing waiters taking their flags; time-outs;
// a cancelled or suspended waiter; the assertions.
#include <vantrix.h>

#include "fault_malloc.h"
#include "realtime.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr uint32_t kLongWait = 20000;
constexpr uint32_t kUntouched = 0xDEADBEEFu;
constexpr uint32_t kAll = VANTRIX_FLAGS_ALL;
constexpr uint32_t kKeep = VANTRIX_FLAGS_NO_CLEAR;

class EventFlagsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(OSEventFlags_Initial(&flags_), 0); }
    void TearDown() override
    {
        EXPECT_EQ(OSEventFlags_Release(&flags_), 0);
        EXPECT_EQ(flags_, nullptr);
    }
    TOSHandle flags_ = nullptr;
};

// ---- one thread ----------------------------------------------------------

enum class Op { Set, Clear, Get };

struct Step {
    Op op;
    uint32_t argument;
    uint32_t result;
};

TEST_F(EventFlagsTest, SetReturnsTheFlagsAfterAndClearTheFlagsBefore)
{
    const Step steps[] = {
        {Op::Get, 0, 0},
        {Op::Set, 0x1, 0x1},
        {Op::Set, 0x1, 0x1}, // not counted
        {Op::Set, 0x40000000, 0x40000001},
        {Op::Set, 0, 0x40000001},
        {Op::Get, 0, 0x40000001},
        {Op::Clear, 0x2, 0x40000001}, // clearing a clear flag
        {Op::Clear, 0x40000000, 0x40000001},
        {Op::Get, 0, 0x1},
        {Op::Set, 0x7FFFFFFF, 0x7FFFFFFF},
        {Op::Clear, 0x7FFFFFFF, 0x7FFFFFFF},
        {Op::Clear, 0x7FFFFFFF, 0},
        {Op::Get, 0, 0},
    };
    int index = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(index++);
        switch (step.op) {
        case Op::Set:
            EXPECT_EQ(OSEventFlags_Set(flags_, step.argument), step.result);
            break;
        case Op::Clear:
            EXPECT_EQ(OSEventFlags_Clear(flags_, step.argument), step.result);
            break;
        case Op::Get:
            EXPECT_EQ(OSEventFlags_Get(flags_), step.result);
            break;
        }
    }
}

struct PollCase {
    uint32_t present;
    uint32_t wanted;
    uint32_t options;
    int32_t result;
    uint32_t seen; // kUntouched when the wait fails
    uint32_t left;
};

std::ostream &operator<<(std::ostream &out, const PollCase &c)
{
    return out << std::hex << "present 0x" << c.present << ", wanted 0x" << c.wanted << ", options " << c.options;
}

// A condition that holds is met at once, whatever the time-out; one that
// does not fails a time-out of 0 and touches nothing.
TEST_F(EventFlagsTest, WaitMeetsAHoldingConditionAtOnceAndPollsOtherwise)
{
    const PollCase cases[] = {
        {0x5, 0x1, 0, 0, 0x5, 0x4},             // any, clears what it waited for
        {0x5, 0x3, 0, 0, 0x5, 0x4},             // any: one of two is enough, the set one is cleared
        {0x5, 0x3, kAll, -1, kUntouched, 0x5},  // all: one of two is not
        {0x7, 0x3, kAll, 0, 0x7, 0x4},          // all of them, both cleared
        {0x7, 0x3, kAll | kKeep, 0, 0x7, 0x7},  // and kept
        {0x5, 0x1, kKeep, 0, 0x5, 0x5},         // any, kept
        {0x0, 0x1, 0, -1, kUntouched, 0x0},     // nothing set
        {0x5, 0x0, 0, -1, kUntouched, 0x5},     // any of none never holds
        {0x5, 0x0, kAll, 0, 0x5, 0x5},          // all of none always holds
        {0x5, 0x2, 0xFFFFFFF0u, -1, kUntouched, 0x5}, // unknown option bits are ignored
        {0x40000000, 0x40000000, 0, 0, 0x40000000, 0x0},
    };
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c);
        for (uint32_t timeout : {0u, 50u, kForever}) {
            SCOPED_TRACE(timeout);
            if (c.result != 0 && timeout != 0)
                continue;
            (void)OSEventFlags_Clear(flags_, 0x7FFFFFFF);
            (void)OSEventFlags_Set(flags_, c.present);
            uint32_t seen = kUntouched;
            EXPECT_EQ(OSEventFlags_WaitFor(flags_, c.wanted, c.options, timeout, &seen), c.result);
            EXPECT_EQ(seen, c.seen);
            EXPECT_EQ(OSEventFlags_Get(flags_), c.left);
        }
    }
    (void)OSEventFlags_Set(flags_, 1);
    EXPECT_EQ(OSEventFlags_WaitFor(flags_, 1, 0, 0, nullptr), 0) << "the flags' address may be NULL";
}

TEST(EventFlagsLifecycle, ReleaseNullsTheHandleAndAcceptsNullTwice)
{
    TOSHandle flags = nullptr;
    ASSERT_EQ(OSEventFlags_Initial(&flags), 0);
    ASSERT_NE(flags, nullptr);
    EXPECT_EQ(OSEventFlags_Release(&flags), 0);
    EXPECT_EQ(flags, nullptr);
    EXPECT_EQ(OSEventFlags_Release(&flags), 0);
    EXPECT_EQ(OSEventFlags_Release(nullptr), 0);
}

TEST(EventFlagsLifecycle, HeapExhaustionGivesTwoAndANullHandle)
{
    if (const char *why = vxtest::allocation_failures_unavailable())
        GTEST_SKIP() << why;
    TOSHandle flags = reinterpret_cast<TOSHandle>(0x1);
    vxtest::fail_allocation_number(1);
    EXPECT_EQ(OSEventFlags_Initial(&flags), 2);
    vxtest::stop_failing_allocations();
    EXPECT_EQ(flags, nullptr);
}

// Waiting, setting and clearing take no memory once the object exists.
TEST_F(EventFlagsTest, NoAllocationAfterInitial)
{
    if (const char *why = vxtest::allocation_failures_unavailable())
        GTEST_SKIP() << why;
    std::atomic<bool> go{false};
    std::thread waiter([&] {
        while (!go.load())
            std::this_thread::sleep_for(milliseconds(1));
        EXPECT_EQ(OSEventFlags_WaitFor(flags_, 0x2, kAll, kLongWait, nullptr), 0);
    });
    vxtest::fail_allocation_number(1);
    go = true;
    std::this_thread::sleep_for(milliseconds(50));
    (void)OSEventFlags_Set(flags_, 0x3);
    waiter.join();
    EXPECT_EQ(OSEventFlags_WaitFor(flags_, 0x1, 0, 10, nullptr), 0);
    EXPECT_EQ(OSEventFlags_WaitFor(flags_, 0x1, 0, 10, nullptr), -1);
    (void)OSEventFlags_Clear(flags_, 0x1);
    const bool allocated = vxtest::allocation_failure_happened();
    vxtest::stop_failing_allocations();
    EXPECT_FALSE(allocated);
}

// ---- several threads -----------------------------------------------------

// Until the thread has slept for a while: it is then queued in its wait.
void wait_until_asleep(const std::atomic<pid_t> &tid)
{
    while (tid.load() == 0)
        std::this_thread::sleep_for(milliseconds(1));
    int asleep_looks = 0;
    while (asleep_looks < 5) {
        std::this_thread::sleep_for(milliseconds(10));
        asleep_looks = vxtest::thread_state(static_cast<uint32_t>(tid.load())) == 'S' ? asleep_looks + 1 : 0;
    }
}

struct Waiter {
    uint32_t flags;
    uint32_t options;
    bool served; // by the case's Set
    uint32_t seen;
};

struct ServeCase {
    const char *name;
    uint32_t present; // before the waiters come
    std::vector<Waiter> waiters;
    uint32_t set;
    uint32_t set_result;
};

std::ostream &operator<<(std::ostream &out, const ServeCase &c)
{
    return out << c.name;
}

class EventFlagsServeTest : public ::testing::TestWithParam<ServeCase> {};

// The waiters queue one after another; one Set serves exactly those whose
// condition the flags then meet, each with the flags as the Set made them;
// the rest wait on and time out.
TEST_P(EventFlagsServeTest, OneSetServesEveryWaiterWhoseConditionHolds)
{
    const ServeCase c = GetParam();
    VX_EXPECT_FINISHES_WITHIN(60, {
        TOSHandle flags = nullptr;
        ASSERT_EQ(OSEventFlags_Initial(&flags), 0);
        (void)OSEventFlags_Set(flags, c.present);
        const size_t n = c.waiters.size();
        std::vector<std::atomic<pid_t>> tids(n);
        std::vector<int32_t> results(n, 99);
        std::vector<uint32_t> seen(n, kUntouched);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < n; ++i) {
            threads.emplace_back([&, i] {
                tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
                const uint32_t timeout = c.waiters[i].served ? kLongWait : 1500;
                results[i] = OSEventFlags_WaitFor(flags, c.waiters[i].flags, c.waiters[i].options, timeout, &seen[i]);
            });
            wait_until_asleep(tids[i]);
        }
        EXPECT_EQ(OSEventFlags_Set(flags, c.set), c.set_result);
        for (std::thread &thread : threads)
            thread.join();
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[i], c.waiters[i].served ? 0 : -1);
            EXPECT_EQ(seen[i], c.waiters[i].served ? c.waiters[i].seen : kUntouched);
        }
        EXPECT_EQ(OSEventFlags_Get(flags), c.set_result);
        EXPECT_EQ(OSEventFlags_Release(&flags), 0);
    });
}

const ServeCase kServeCases[] = {
    {"TwoClearingWaitersForOneFlagBothServed", 0, {{0x1, 0, true, 0x1}, {0x1, 0, true, 0x1}}, 0x1, 0x0},
    {"KeepingAndClearingWaiterBothServed", 0, {{0x1, 0, true, 0x3}, {0x1, kKeep, true, 0x3}}, 0x3, 0x2},
    {"AllWaiterWaitsOnWhileAnyWaiterIsServed",
     0x4,
     {{0x3, kAll, false, 0}, {0x3, 0, true, 0x5}},
     0x1,
     0x4},
    {"OverlappingConditionsEachServedWithTheSameFlags",
     0x8,
     {{0x9, kAll, true, 0x9}, {0x3, kKeep, true, 0x9}, {0x6, 0, false, 0}, {0x10, 0, false, 0}},
     0x1,
     0x0},
    {"KeepingWaitersLeaveEverythingSet", 0, {{0x1, kKeep, true, 0x7}, {0x6, kAll | kKeep, true, 0x7}}, 0x7, 0x7},
    {"SetOfOtherFlagsServesNobody", 0, {{0x1, 0, false, 0}, {0x6, kAll, false, 0}}, 0x2, 0x2},
};

INSTANTIATE_TEST_SUITE_P(EventFlags, EventFlagsServeTest, ::testing::ValuesIn(kServeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A clearing waiter takes its flags: a waiter that comes after it waits for
// the next Set, and is served by it.
TEST_F(EventFlagsTest, LaterWaiterForTakenFlagsWaitsForTheNextSet)
{
    VX_EXPECT_FINISHES_WITHIN(60, {
        std::atomic<pid_t> first_tid{0};
        std::thread first([&] {
            first_tid = static_cast<pid_t>(syscall(SYS_gettid));
            EXPECT_EQ(OSEventFlags_WaitFor(flags_, 0x1, 0, kLongWait, nullptr), 0);
        });
        wait_until_asleep(first_tid);
        EXPECT_EQ(OSEventFlags_Set(flags_, 0x1), 0u);
        first.join();
        EXPECT_EQ(OSEventFlags_WaitFor(flags_, 0x1, 0, 100, nullptr), -1);
        std::atomic<pid_t> second_tid{0};
        uint32_t seen = kUntouched;
        std::thread second([&] {
            second_tid = static_cast<pid_t>(syscall(SYS_gettid));
            EXPECT_EQ(OSEventFlags_WaitFor(flags_, 0x1, 0, kLongWait, &seen), 0);
        });
        wait_until_asleep(second_tid);
        EXPECT_EQ(OSEventFlags_Set(flags_, 0x1), 0u);
        second.join();
        EXPECT_EQ(seen, 0x1u);
    });
}

struct TimeoutCase {
    uint32_t timeout;
    uint32_t options;
};

std::ostream &operator<<(std::ostream &out, const TimeoutCase &c)
{
    return out << c.timeout << " ms, options " << c.options;
}

class EventFlagsTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// No earlier than asked, within a generous bound; nothing changes, and a
// flag set meanwhile that does not meet the condition stays.
TEST_P(EventFlagsTimeoutTest, EndsNoEarlierThanAskedAndChangesNothing)
{
    const TimeoutCase c = GetParam();
    TOSHandle flags = nullptr;
    ASSERT_EQ(OSEventFlags_Initial(&flags), 0);
    (void)OSEventFlags_Set(flags, 0x1);
    std::thread other([&] {
        std::this_thread::sleep_for(milliseconds(c.timeout / 2));
        (void)OSEventFlags_Set(flags, 0x4);
    });
    uint32_t seen = kUntouched;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(OSEventFlags_WaitFor(flags, 0x3, c.options, c.timeout, &seen), -1);
    const double elapsed = vxtest::elapsed_ms(start);
    other.join();
    EXPECT_GE(elapsed, c.timeout);
    EXPECT_LT(elapsed, c.timeout + 5000.0);
    EXPECT_EQ(seen, kUntouched);
    EXPECT_EQ(OSEventFlags_Get(flags), 0x5u);
    EXPECT_EQ(OSEventFlags_Release(&flags), 0) << "no waiter is left queued";
}

const TimeoutCase kTimeoutCases[] = {{1, kAll}, {30, kAll}, {100, kAll | kKeep}, {250, kAll}};

INSTANTIATE_TEST_SUITE_P(EventFlags, EventFlagsTimeoutTest, ::testing::ValuesIn(kTimeoutCases));

// A Set that lands as the deadline passes is either taken by the wait,
// which then returns 0, or left set for the next one: never lost.
TEST(EventFlagsConcurrency, SetAtTheDeadlineIsTakenOrLeftSet)
{
    VX_EXPECT_FINISHES_WITHIN(120, {
        const int rounds = vxtest::under_valgrind() ? 20 : 300;
        TOSHandle flags = nullptr;
        ASSERT_EQ(OSEventFlags_Initial(&flags), 0);
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(round);
            std::thread setter([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(1500 + 10 * (round % 100)));
                (void)OSEventFlags_Set(flags, 0x1);
            });
            uint32_t seen = kUntouched;
            const int32_t result = OSEventFlags_WaitFor(flags, 0x1, 0, 2, &seen);
            setter.join();
            if (result == 0) {
                EXPECT_EQ(seen, 0x1u);
                EXPECT_EQ(OSEventFlags_Get(flags), 0u) << "taken, and still set";
            } else {
                EXPECT_EQ(seen, kUntouched);
                EXPECT_EQ(OSEventFlags_Clear(flags, 0x1), 0x1u) << "neither taken nor left set";
            }
        }
        EXPECT_EQ(OSEventFlags_Release(&flags), 0);
    });
}

// Pairs of threads pass a token back and forth, each pair on flags of its
// own of one object: every Set reaches its partner among the other pairs'
// waiters, setters and clears, and no round is lost.
TEST(EventFlagsConcurrency, ManyPairsPingPongOnOneObjectLoseNoSet)
{
    VX_EXPECT_FINISHES_WITHIN(120, {
        constexpr int kPairs = 6;
        const int rounds = vxtest::under_valgrind() ? 100 : 2000;
        TOSHandle flags = nullptr;
        ASSERT_EQ(OSEventFlags_Initial(&flags), 0);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int pair = 0; pair < kPairs; ++pair) {
            const uint32_t ping = 1u << (2 * pair);
            const uint32_t pong = ping << 1;
            threads.emplace_back([&, ping, pong] {
                for (int i = 0; i < rounds; ++i) {
                    (void)OSEventFlags_Set(flags, ping);
                    if (OSEventFlags_WaitFor(flags, pong, 0, kLongWait, nullptr) != 0)
                        failures.fetch_add(1);
                }
            });
            threads.emplace_back([&, ping, pong] {
                for (int i = 0; i < rounds; ++i) {
                    uint32_t seen = 0;
                    // Both ways: any of one flag, and all of it, kept then cleared.
                    const uint32_t options = (i & 1) != 0 ? kAll | kKeep : 0;
                    if (OSEventFlags_WaitFor(flags, ping, options, kLongWait, &seen) != 0 || (seen & ping) == 0)
                        failures.fetch_add(1);
                    if (options & kKeep)
                        (void)OSEventFlags_Clear(flags, ping);
                    (void)OSEventFlags_Set(flags, pong);
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(OSEventFlags_Get(flags), 0u);
        EXPECT_EQ(OSEventFlags_Release(&flags), 0);
    });
}

// ---- cancellation and suspension ------------------------------------------

// Every pthread_cancel of this binary, the library's included: armed, it
// sets the flags just before the cancel, so that the cancelled waiter is
// most often served and cancelled at once.
std::atomic<TOSHandle> g_set_before_cancel{nullptr};
constexpr uint32_t kDoomedFlag = 0x1;

} // namespace

extern "C" int pthread_cancel(pthread_t thread)
{
    using Cancel = int (*)(pthread_t);
    static const Cancel real = reinterpret_cast<Cancel>(dlsym(RTLD_NEXT, "pthread_cancel"));
    if (TOSHandle flags = g_set_before_cancel.exchange(nullptr))
        (void)OSEventFlags_Set(flags, kDoomedFlag);
    return real(thread);
}

namespace {

enum class Ender { Terminate, PthreadCancel };

struct CancelCase {
    const char *name;
    uint32_t timeout;
    Ender ender;
};

std::ostream &operator<<(std::ostream &out, const CancelCase &c)
{
    return out << c.name;
}

struct Doomed {
    TOSHandle flags;
    uint32_t timeout;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> took{false};
    std::atomic<bool> unwound{false};
};

struct MarksUnwinding {
    std::atomic<bool> *unwound;
    ~MarksUnwinding() { unwound->store(true); }
};

uint32_t wait_until_cancelled(void *pDoomed)
{
    auto *doomed = static_cast<Doomed *>(pDoomed);
    const MarksUnwinding marks{&doomed->unwound};
    doomed->tid = static_cast<pid_t>(syscall(SYS_gettid));
    doomed->took = OSEventFlags_WaitFor(doomed->flags, kDoomedFlag, 0, doomed->timeout, nullptr) == 0;
    return 1;
}

class EventFlagsCancelTest : public ::testing::TestWithParam<CancelCase> {};

// A waiter cancelled in its wait, the flag it waits for set just before the
// cancel: either it took the flag and returned, or the flag is still set
// (it never had it, or gave back what it alone took). Its destructors run,
// it is no longer queued (Release passes), and the next waiter gets the
// flags as after a time-out.
TEST_P(EventFlagsCancelTest, LeavesTheFlagsAsATimeOutWould)
{
    const CancelCase c = GetParam();
    VX_EXPECT_FINISHES_WITHIN(60, {
        OSThread_KeyCreate();
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            TOSHandle flags = nullptr;
            ASSERT_EQ(OSEventFlags_Initial(&flags), 0);
            (void)OSEventFlags_Set(flags, 0x40);
            Doomed doomed;
            doomed.flags = flags;
            doomed.timeout = c.timeout;
            TOSHandle library_thread = nullptr;
            std::thread application_thread;
            if (c.ender == Ender::Terminate) {
                library_thread = vxtest::start_thread(wait_until_cancelled, &doomed, 100);
            } else {
                application_thread = std::thread([&] { (void)wait_until_cancelled(&doomed); });
            }
            wait_until_asleep(doomed.tid);
            g_set_before_cancel = flags;
            if (c.ender == Ender::Terminate) {
                EXPECT_EQ(OSThread_Terminate(library_thread), 0);
                EXPECT_EQ(OSThread_WaitFor(library_thread, kForever, nullptr), 0);
                OSThread_Release(&library_thread);
            } else {
                EXPECT_EQ(pthread_cancel(application_thread.native_handle()), 0);
                application_thread.join();
            }
            EXPECT_EQ(g_set_before_cancel.load(), nullptr) << "no cancel went out";
            EXPECT_TRUE(doomed.unwound.load()) << "the waiter's destructors did not run";
            const uint32_t left = OSEventFlags_Get(flags);
            if (doomed.took.load())
                EXPECT_EQ(left, 0x40u) << "it took the flag and returned";
            else
                EXPECT_EQ(left, 0x40u | kDoomedFlag) << "the flag set for the cancelled waiter was lost";
            (void)OSEventFlags_Set(flags, kDoomedFlag);
            uint32_t seen = 0;
            EXPECT_EQ(OSEventFlags_WaitFor(flags, kDoomedFlag, 0, 1000, &seen), 0);
            EXPECT_EQ(seen, 0x40u | kDoomedFlag);
            EXPECT_EQ(OSEventFlags_Release(&flags), 0) << "the cancelled waiter is still queued";
        }
        (void)OSThread_KeyDestroy();
    });
}

const CancelCase kCancelCases[] = {
    {"UnlimitedTerminate", kForever, Ender::Terminate},
    {"FiniteTerminate", 60000, Ender::Terminate},
    {"UnlimitedCancel", kForever, Ender::PthreadCancel},
    {"FiniteCancel", 60000, Ender::PthreadCancel},
};

INSTANTIATE_TEST_SUITE_P(EventFlags, EventFlagsCancelTest, ::testing::ValuesIn(kCancelCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct Sleeper {
    TOSHandle flags;
    std::atomic<pid_t> tid{0};
    std::atomic<int32_t> result{99};
    uint32_t seen = kUntouched;
};

uint32_t wait_for_the_flag(void *pSleeper)
{
    auto *sleeper = static_cast<Sleeper *>(pSleeper);
    sleeper->tid = static_cast<pid_t>(syscall(SYS_gettid));
    sleeper->result = OSEventFlags_WaitFor(sleeper->flags, 0x2, 0, kLongWait, &sleeper->seen);
    return 0;
}

// A waiter suspended in its wait holds no lock of the object: the others
// set, clear and wait beside it; a Set serves it while it is held, and it
// returns with the flags once resumed, not before.
TEST(EventFlagsSuspension, HeldWaiterHoldsNothingAndReturnsOnceResumed)
{
    if (vxtest::under_valgrind())
        GTEST_SKIP() << "valgrind runs one thread at a time: the held thread's answers outlast the bounds";
    VX_EXPECT_FINISHES_WITHIN(60, {
        OSThread_KeyCreate();
        TOSHandle flags = nullptr;
        ASSERT_EQ(OSEventFlags_Initial(&flags), 0);
        Sleeper sleeper;
        sleeper.flags = flags;
        TOSHandle thread = vxtest::start_thread(wait_for_the_flag, &sleeper, 100);
        wait_until_asleep(sleeper.tid);
        ASSERT_EQ(OSThread_Suspend(thread), 0);
        EXPECT_EQ(OSEventFlags_Set(flags, 0x1), 0x1u);
        EXPECT_EQ(OSEventFlags_WaitFor(flags, 0x1, 0, 1000, nullptr), 0);
        EXPECT_EQ(OSEventFlags_Set(flags, 0x6), 0x4u) << "the held waiter is served, and takes its flag";
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(sleeper.result.load(), 99) << "a held waiter returned";
        EXPECT_EQ(OSEventFlags_Clear(flags, 0x4), 0x4u);
        ASSERT_EQ(OSThread_Resume(thread), 0);
        EXPECT_EQ(OSThread_WaitFor(thread, kForever, nullptr), 0);
        EXPECT_EQ(sleeper.result.load(), 0);
        EXPECT_EQ(sleeper.seen, 0x6u);
        OSThread_Release(&thread);
        EXPECT_EQ(OSEventFlags_Release(&flags), 0);
        (void)OSThread_KeyDestroy();
    });
}

// ---- assertions ------------------------------------------------------------

TEST(EventFlagsDeathTest, BitThirtyOneStopsEveryCallThatTakesFlags)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TOSHandle flags = nullptr;
    ASSERT_EQ(OSEventFlags_Initial(&flags), 0);
    const char *text = "(dwFlags & 0x80000000) == 0";
    EXPECT_DEATH((void)OSEventFlags_Set(flags, 0x80000000u),
                 vxtest::assertion_report("oseventflags", "OSEventFlags_Set", text));
    EXPECT_DEATH((void)OSEventFlags_Clear(flags, 0xFFFFFFFFu),
                 vxtest::assertion_report("oseventflags", "OSEventFlags_Clear", text));
    EXPECT_DEATH((void)OSEventFlags_WaitFor(flags, 0x80000001u, 0, 0, nullptr),
                 vxtest::assertion_report("oseventflags", "OSEventFlags_WaitFor", text));
    EXPECT_EQ(OSEventFlags_Release(&flags), 0);
}

TEST(EventFlagsDeathTest, ReleaseWhileAThreadWaitsStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TOSHandle flags = nullptr;
            (void)OSEventFlags_Initial(&flags);
            std::thread waiter([&] { (void)OSEventFlags_WaitFor(flags, 0x1, 0, kForever, nullptr); });
            waiter.detach();
            std::this_thread::sleep_for(milliseconds(200));
            (void)OSEventFlags_Release(&flags);
        },
        vxtest::assertion_report("oseventflags", "OSEventFlags_Release", "no thread waits on the event flags"));
}

} // namespace
