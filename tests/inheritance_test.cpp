// Priority inheritance along chains of locks, for every real-time class,
// and no loan kept by a waiter that gave up on an abandoned section. The
// kernel's own view of each thread is the evidence: the priority it runs a
// thread at now (/proc/self/task/<tid>/stat, field 18: below 0 exactly for
// a real-time priority, -1 - p for real-time priority p).
#include <vantrix.h>

#include "csection.h"
#include "osmutex.h"
#include "realtime.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using vxtest::kernel_priority;
using vxtest::kNoPriority;
using vxtest::soon;
using vxtest::thread_state;
using vxtest::why_no_realtime_waiters;

uint32_t calling_thread_id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

constexpr int kernel_priority_of_real_time(int priority)
{
    return -1 - priority;
}

bool become(int policy, int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), policy, &param) == 0;
}

vantrix::InheritingLock *lock_of(TOSHandle section)
{
    return vantrix::section_lock(section);
}

bool sleeps_in_the_kernel_on(TOSHandle section)
{
    return (lock_of(section)->word.load() & FUTEX_WAITERS) != 0;
}

// ---- a chain of two locks -------------------------------------------------

// On one CPU: H (first in first out) waits for the first lock, held by the
// normal thread O, which waits for the second lock, held by the normal
// thread P, asleep. P must run at H's priority: then, once it wakes, it
// leaves before a round-robin thread M of a priority between them, which
// wakes it and then keeps the CPU busy for a bounded while, is through.
constexpr int kHighPriority = 92;   // the library's 240
constexpr int kMiddlePriority = 72; // the library's 200
constexpr auto kBusyRun = std::chrono::milliseconds(700);

enum class First { Section, PriorityInheritingMutex };
enum class Second { Section, QueueRecordLock };

struct ChainCase {
    const char *name;
    First first;   // what H waits for and O holds
    Second second; // what O waits for and P holds
};

std::ostream &operator<<(std::ostream &out, const ChainCase &c)
{
    return out << c.name;
}

const ChainCase kChainCases[] = {
    {"SectionThenSection", First::Section, Second::Section},
    // The queue's own lock, which P enters as its section; O's urgent send
    // waits for it there.
    {"SectionThenQueueLock", First::Section, Second::QueueRecordLock},
    // O holds no lock of the library: its loan comes through the
    // application's own priority-inheriting mutex.
    {"ApplicationMutexThenSection", First::PriorityInheritingMutex, Second::Section},
};

// The message queue's record head, in its fixed field order, up to the
// receivers' lock (the critical section the queue owns).
struct MsgQueueRecordHead {
    uint32_t dwTag, dwMaxMsgCount;
    TOSHandle hCriticalSection;
};

struct Chain {
    TOSHandle first_section = nullptr, second_section = nullptr, queue = nullptr, wake_p = nullptr;
    pthread_mutex_t first_mutex;
    std::atomic<uint32_t> h_tid{0}, o_tid{0}, p_tid{0};
    std::atomic<bool> o_holds{false}, o_may_wait{false}, p_holds{false}, busy_over{false};
    std::atomic<bool> h_through{false}, h_through_while_busy{false};
};

void run_chain(const ChainCase &c)
{
    ASSERT_NO_FATAL_FAILURE(vxtest::pin_to_one_processor());

    Chain chain;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    ASSERT_EQ(pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT), 0);
    ASSERT_EQ(pthread_mutex_init(&chain.first_mutex, &attributes), 0);
    pthread_mutexattr_destroy(&attributes);
    ASSERT_EQ(OSCriticalSection_Initial(&chain.first_section), 0);
    ASSERT_EQ(OSSemaphore_Initial(&chain.wake_p, 0, 1), 0);
    TOSHandle second_lock = nullptr;
    if (c.second == Second::Section) {
        ASSERT_EQ(OSCriticalSection_Initial(&chain.second_section), 0);
        second_lock = chain.second_section;
    } else {
        ASSERT_EQ(OSMsgQueue_Initial(&chain.queue, 4), 0);
        second_lock = static_cast<MsgQueueRecordHead *>(chain.queue)->hCriticalSection;
    }
    auto enter_first = [&] {
        if (c.first == First::Section)
            OSCriticalSection_Enter(chain.first_section);
        else
            pthread_mutex_lock(&chain.first_mutex);
    };
    auto leave_first = [&] {
        if (c.first == First::Section)
            OSCriticalSection_Leave(chain.first_section);
        else
            pthread_mutex_unlock(&chain.first_mutex);
    };

    std::thread p([&] {
        chain.p_tid = calling_thread_id();
        OSCriticalSection_Enter(second_lock);
        chain.p_holds = true;
        EXPECT_EQ(OSSemaphore_Get(chain.wake_p, 10000), 0);
        OSCriticalSection_Leave(second_lock);
    });
    ASSERT_TRUE(soon([&] { return chain.p_holds.load(); }, "P's entry"));
    // A thread lent a priority by a lock not of the library's is looked at
    // as it starts to wait: O waits for the second lock once H waits for
    // the first. A holder of a section waits in the kernel whenever it came.
    const bool o_waits_after_h = c.first == First::PriorityInheritingMutex;
    std::thread o([&] {
        chain.o_tid = calling_thread_id();
        enter_first();
        chain.o_holds = true;
        while (o_waits_after_h && !chain.o_may_wait)
            usleep(1000);
        if (c.second == Second::Section) {
            OSCriticalSection_Enter(second_lock);
            OSCriticalSection_Leave(second_lock);
        } else {
            const uint8_t message[16] = {1};
            EXPECT_EQ(OSMsgQueue_SendUrgent(chain.queue, message), 0);
        }
        leave_first();
    });
    auto o_waits = [&] {
        return chain.o_holds && thread_state(chain.o_tid) == 'S' &&
               (!o_waits_after_h || chain.o_may_wait);
    };
    if (o_waits_after_h) {
        ASSERT_TRUE(soon([&] { return chain.o_holds.load(); }, "O's entry"));
    } else {
        ASSERT_TRUE(soon(o_waits, "O's wait"));
    }
    std::thread h([&] {
        chain.h_tid = calling_thread_id();
        ASSERT_TRUE(become(SCHED_FIFO, kHighPriority));
        enter_first();
        chain.h_through = true;
        chain.h_through_while_busy = !chain.busy_over;
        leave_first();
    });
    if (o_waits_after_h) {
        EXPECT_TRUE(soon([&] { return kernel_priority(chain.o_tid) == kernel_priority_of_real_time(kHighPriority); },
                         "O's boost to H's priority"));
        chain.o_may_wait = true;
        ASSERT_TRUE(soon(o_waits, "O's wait"));
    }

    // The loan reaches the end of the chain while H waits.
    EXPECT_TRUE(soon([&] { return kernel_priority(chain.p_tid) == kernel_priority_of_real_time(kHighPriority); },
                     "P's boost to H's priority"))
        << "P runs at " << kernel_priority(chain.p_tid) << ", O at " << kernel_priority(chain.o_tid);
    EXPECT_FALSE(chain.h_through);

    // M wakes P and then keeps the CPU for a bounded while; a real-time
    // thread that spins is bounded by its clock, in this child. Valgrind
    // runs one thread at a time, whatever the priorities: there P is only
    // woken.
    const bool busy = !vxtest::under_valgrind();
    std::thread m([&] {
        if (busy) {
            ASSERT_TRUE(become(SCHED_RR, kMiddlePriority));
        }
        const auto end = Clock::now() + kBusyRun;
        (void)OSSemaphore_Post(chain.wake_p);
        while (busy && Clock::now() < end && !chain.h_through) {
        }
        chain.busy_over = true;
    });
    m.join();
    h.join();
    o.join();
    p.join();
    if (busy) {
        EXPECT_TRUE(chain.h_through_while_busy) << "H got its lock only after the busy thread was through";
    }

    EXPECT_EQ(OSSemaphore_Release(&chain.wake_p), 0);
    EXPECT_EQ(OSCriticalSection_Release(&chain.first_section), 0);
    EXPECT_EQ(OSCriticalSection_Release(&chain.second_section), 0);
    EXPECT_EQ(OSMsgQueue_Release(&chain.queue), 0);
    pthread_mutex_destroy(&chain.first_mutex);
}

class ChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainTest, LoanReachesTheOwnerAtTheEndOfTheChain)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(30, run_chain(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(ThroughTwoLocks, ChainTest, ::testing::ValuesIn(kChainCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- every real-time class lends -------------------------------------------

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif
#ifndef SCHED_DEADLINE
#define SCHED_DEADLINE 6
#endif

// The kernel's sched_attr, as sched_setattr takes it.
struct SchedulingAttributes {
    uint32_t size;
    uint32_t sched_policy;
    uint64_t sched_flags;
    int32_t sched_nice;
    uint32_t sched_priority;
    uint64_t sched_runtime, sched_deadline, sched_period;
};

struct ClassCase {
    const char *name;
    int policy; // with the reset-on-fork flag where the case has it
    bool lends;
};

std::ostream &operator<<(std::ostream &out, const ClassCase &c)
{
    return out << c.name;
}

const ClassCase kClassCases[] = {
    {"FirstInFirstOut", SCHED_FIFO, true},
    {"FirstInFirstOutResetOnFork", SCHED_FIFO | SCHED_RESET_ON_FORK, true},
    {"RoundRobinResetOnFork", SCHED_RR | SCHED_RESET_ON_FORK, true},
    {"Deadline", SCHED_DEADLINE, true},
    {"Normal", SCHED_OTHER, false},
    {"Batch", SCHED_BATCH, false},
};

// 0, or the error of the kernel's refusal.
int enter_class(int policy)
{
    if (policy == SCHED_DEADLINE) {
        SchedulingAttributes attributes{};
        attributes.size = sizeof attributes;
        attributes.sched_policy = SCHED_DEADLINE;
        attributes.sched_runtime = 2 * 1000 * 1000;
        attributes.sched_deadline = attributes.sched_period = 20 * 1000 * 1000;
        return syscall(SYS_sched_setattr, 0, &attributes, 0) == 0 ? 0 : errno;
    }
    sched_param param{};
    param.sched_priority = (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO ||
                                   (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR
                               ? 10
                               : 0;
    return syscall(SYS_sched_setscheduler, 0, policy, &param) == 0 ? 0 : errno;
}

std::string why_not_in_class(int policy)
{
    int rc = 0;
    std::thread probe([&] { rc = enter_class(policy); });
    probe.join();
    if (rc != 0)
        return std::string("the kernel refuses this class here (") + strerror(rc) + ")";
    return "";
}

void run_class(const ClassCase &c)
{
    TOSHandle section = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&section), 0);
    ASSERT_EQ(OSCriticalSection_Enter(section), 0);
    const uint32_t holder = calling_thread_id();
    std::atomic<uint32_t> waiter_tid{0};
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        ASSERT_EQ(enter_class(c.policy), 0);
        waiter_tid = calling_thread_id();
        EXPECT_EQ(OSCriticalSection_Enter(section), 0);
        through = true;
        EXPECT_EQ(OSCriticalSection_Leave(section), 0);
    });
    ASSERT_TRUE(soon([&] { return waiter_tid != 0 && thread_state(waiter_tid) == 'S'; }, "the waiter's sleep"));
    if (c.lends) {
        EXPECT_TRUE(soon([&] { return sleeps_in_the_kernel_on(section) && kernel_priority(holder) < 0; },
                         "the holder's boost"))
            << "the holder runs at " << kernel_priority(holder);
    } else {
        EXPECT_TRUE(soon([&] { return lock_of(section)->sleepers.load() == 1; }, "the waiter's count"));
        EXPECT_FALSE(sleeps_in_the_kernel_on(section));
        EXPECT_GE(kernel_priority(holder), 0);
    }
    EXPECT_FALSE(through);
    ASSERT_EQ(OSCriticalSection_Leave(section), 0);
    waiter.join();
    EXPECT_TRUE(through);
    EXPECT_GE(kernel_priority(holder), 0) << "the loan outlived the holder's leave";
    EXPECT_EQ(OSCriticalSection_Release(&section), 0);
}

class ClassTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(ClassTest, WaiterLendsExactlyWhenItsClassIsRealTime)
{
    std::string reason = why_no_realtime_waiters();
    if (reason.empty())
        reason = why_not_in_class(GetParam().policy);
    if (!reason.empty())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(30, run_class(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(EveryClass, ClassTest, ::testing::ValuesIn(kClassCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- no loan kept from an abandoned section -------------------------------

// W waits with a time-out on a section whose owner then ends inside it; the
// kernel hands W the word with the owner-died bit. W times out and goes on
// with its own work (asleep here). A real-time thread at a higher priority
// then waits on the section for good: W must not be named as the owner and
// run at that thread's priority meanwhile.
constexpr int kFirstWaiterPriority = 10;
constexpr int kLaterWaiterPriority = 50;

struct AbandonedCase {
    const char *name;
    bool real_time; // W's class; a normal W holds a section of its own
};

std::ostream &operator<<(std::ostream &out, const AbandonedCase &c)
{
    return out << c.name;
}

const AbandonedCase kAbandonedCases[] = {
    {"RealTimeWaiter", true},
    {"NormalWaiterHoldingASection", false},
};

void run_abandoned(const AbandonedCase &c)
{
    TOSHandle section = nullptr, own = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&section), 0);
    ASSERT_EQ(OSCriticalSection_Initial(&own), 0);
    std::atomic<bool> entered{false}, end{false}, gave_up{false}, finish{false};
    std::thread owner([&] {
        OSCriticalSection_Enter(section);
        entered = true;
        while (!end)
            usleep(1000);
    });
    ASSERT_TRUE(soon([&] { return entered.load(); }, "the owner's entry"));
    std::atomic<uint32_t> w_tid{0};
    std::atomic<int> w_own_priority{kNoPriority};
    std::thread w([&] {
        if (c.real_time) {
            ASSERT_TRUE(become(SCHED_FIFO, kFirstWaiterPriority));
        } else {
            ASSERT_EQ(OSCriticalSection_Enter(own), 0);
        }
        w_tid = calling_thread_id();
        w_own_priority = kernel_priority(w_tid);
        EXPECT_EQ(OSCriticalSection_EnterWithin(section, 600), -1);
        EXPECT_EQ(OSCriticalSection_Leave(section), EPERM);
        gave_up = true;
        while (!finish)
            usleep(1000);
        if (!c.real_time) {
            EXPECT_EQ(OSCriticalSection_Leave(own), 0);
        }
    });
    ASSERT_TRUE(soon([&] { return sleeps_in_the_kernel_on(section) && thread_state(w_tid) == 'S'; },
                     "W's sleep in the kernel"));
    end = true;
    owner.join();
    ASSERT_TRUE(soon([&] { return gave_up.load(); }, "W's time-out"));
    EXPECT_NE(lock_of(section)->word.load() & FUTEX_TID_MASK, w_tid.load()) << "W is named the owner";

    std::atomic<uint32_t> later_tid{0};
    std::thread later([&] {
        ASSERT_TRUE(become(SCHED_FIFO, kLaterWaiterPriority));
        later_tid = calling_thread_id();
        OSCriticalSection_Enter(section);
        ADD_FAILURE() << "a later waiter entered a section whose owner ended inside it";
    });
    ASSERT_TRUE(soon([&] { return later_tid != 0 && thread_state(later_tid) == 'S'; }, "the later waiter's sleep"));
    usleep(100 * 1000);
    EXPECT_EQ(kernel_priority(w_tid), w_own_priority.load()) << "W runs with a loan from the later waiter";
    EXPECT_EQ(thread_state(later_tid), 'S');
    EXPECT_EQ(OSCriticalSection_TryEnter(section), 0) << "a section whose owner ended stays held";
    finish = true;
    w.join();
    later.detach(); // blocked for good; it ends with this child
}

class AbandonedTest : public ::testing::TestWithParam<AbandonedCase> {};

TEST_P(AbandonedTest, WaiterThatGaveUpKeepsNoLoan)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(30, run_abandoned(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(OwnerEndedWhileItWaited, AbandonedTest, ::testing::ValuesIn(kAbandonedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The kernel's unlock may free the word of an abandoned section on its way
// to burying it (another waiter was queued); a thread that claims the free
// word then finds the mark, buries the word in turn and does not enter.
TEST(AbandonedSection, ClaimedWhileFreedOnItsWayIsBuriedNotEntered)
{
    TOSHandle section = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&section), 0);
    vantrix::InheritingLock *lock = lock_of(section);
    lock->owner.store(vantrix::kAbandoned);
    EXPECT_EQ(OSCriticalSection_TryEnter(section), 0);
    EXPECT_EQ(lock->word.load(), vantrix::kBuriedWord);
    EXPECT_EQ(OSCriticalSection_EnterWithin(section, 20), -1);
    EXPECT_EQ(OSCriticalSection_Leave(section), EPERM);
    lock->owner.store(vantrix::kAbandoned);
    lock->word.store(0);
    std::thread other([&] { EXPECT_EQ(OSCriticalSection_EnterWithin(section, 20), -1); });
    other.join();
    EXPECT_EQ(lock->word.load(), vantrix::kBuriedWord);
    EXPECT_EQ(OSCriticalSection_TryEnter(section), 0);
    // Nobody waits: the application may release it.
    EXPECT_EQ(OSCriticalSection_Release(&section), 0);
}

} // namespace
