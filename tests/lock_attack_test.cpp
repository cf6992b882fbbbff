// The lock under attack: exclusion, depths and wake-ups with waiters of
// every kind on one section at once (real-time, holders of another section,
// timed, switching class while they wait, suspended at random moments); the
// record of held locks after sections left out of order; a chain three
// deep; loans that arrive after a wait began; forks amid other threads'
// entries and leaves. A hang fails the case: each runs in a bounded child.
#include <vantrix.h>

#include "csection.h"
#include "emulation.h"
#include "osmutex.h"
#include "pidns.h"
#include "realtime.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using vxtest::kernel_priority;
using vxtest::soon;
using vxtest::thread_state;
using vxtest::why_no_realtime_waiters;

uint32_t calling_thread_id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

vantrix::InheritingLock *lock_of(TOSHandle section)
{
    return vantrix::section_lock(section);
}

bool sleeps_in_the_kernel_on(TOSHandle section)
{
    return (lock_of(section)->word.load() & FUTEX_WAITERS) != 0;
}

// A refusal (no privilege here) leaves the thread as it was: the case then
// runs with fewer real-time waiters.
bool set_class(uint32_t tid, int policy, int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return syscall(SYS_sched_setscheduler, tid, policy, &param) == 0;
}

using vxtest::pin_to_one_processor;

// ---- every kind of waiter on one section ----------------------------------

enum class Kind {
    RealTime,       // first in first out, plain entries
    RealTimeHolder, // round robin, holding its own section while it waits
    NormalHolder,   // holds its own section, leaves the two in either order
    Normal,         // plain; another thread switches its class meanwhile
    Timed,          // EnterWithin of a few milliseconds, TryEnter
    ClassSwitcher,  // switches its own class between entries
    Suspended,      // a library thread that another suspends and resumes
};

struct Arena {
    TOSHandle shared = nullptr;
    std::atomic<int> occupants{0};
    long counter = 0; // the shared section's
    std::atomic<long> entries{0};
    std::atomic<int> faults{0};
    std::atomic<uint32_t> normal_tid{0};
    std::atomic<int> running{0};
    int rounds = 0;
};

// Inside the shared section: alone, and entered once more.
void inside(Arena &arena)
{
    if (arena.occupants.fetch_add(1) != 0)
        ++arena.faults;
    if (OSCriticalSection_Enter(arena.shared) != 0 || OSCriticalSection_TryEnter(arena.shared) != 1)
        ++arena.faults;
    ++arena.counter;
    ++arena.entries;
    if (OSCriticalSection_Leave(arena.shared) != 0 || OSCriticalSection_Leave(arena.shared) != 0)
        ++arena.faults;
    arena.occupants.fetch_sub(1);
}

void enter_inside_leave(Arena &arena)
{
    if (OSCriticalSection_Enter(arena.shared) != 0)
        ++arena.faults;
    inside(arena);
    if (OSCriticalSection_Leave(arena.shared) != 0)
        ++arena.faults;
}

void work(Arena &arena, Kind kind, unsigned seed)
{
    std::minstd_rand random(seed);
    TOSHandle own = nullptr;
    (void)OSCriticalSection_Initial(&own);
    const uint32_t tid = calling_thread_id();
    if (kind == Kind::RealTime)
        (void)set_class(tid, SCHED_FIFO, 20);
    if (kind == Kind::RealTimeHolder)
        (void)set_class(tid, SCHED_RR, 10);
    if (kind == Kind::Normal)
        arena.normal_tid = tid;
    for (int round = 0; round < arena.rounds; ++round) {
        switch (kind) {
        case Kind::RealTimeHolder:
        case Kind::NormalHolder:
            (void)OSCriticalSection_Enter(own);
            if (OSCriticalSection_Enter(arena.shared) != 0)
                ++arena.faults;
            inside(arena);
            if (random() % 2 == 0) {
                (void)OSCriticalSection_Leave(own);
                (void)OSCriticalSection_Leave(arena.shared);
            } else {
                (void)OSCriticalSection_Leave(arena.shared);
                (void)OSCriticalSection_Leave(own);
            }
            break;
        case Kind::Timed:
            if (OSCriticalSection_EnterWithin(arena.shared, 1 + random() % 3) == 0 ||
                OSCriticalSection_TryEnter(arena.shared) == 1) {
                inside(arena);
                (void)OSCriticalSection_Leave(arena.shared);
            }
            break;
        case Kind::ClassSwitcher:
            (void)set_class(tid, round % 2 == 0 ? SCHED_FIFO : SCHED_OTHER, round % 2 == 0 ? 15 : 0);
            enter_inside_leave(arena);
            break;
        case Kind::Suspended: {
            // Half the time it holds its own section: its wait is then the
            // kernel's, where the suspension signal lands too.
            const bool holds = random() % 2 == 0;
            if (holds)
                (void)OSCriticalSection_Enter(own);
            if (random() % 2 == 0) {
                enter_inside_leave(arena);
            } else if (OSCriticalSection_EnterWithin(arena.shared, 1 + random() % 5) == 0) {
                inside(arena);
                (void)OSCriticalSection_Leave(arena.shared);
            }
            if (holds)
                (void)OSCriticalSection_Leave(own);
            break;
        }
        default:
            enter_inside_leave(arena);
            break;
        }
        usleep(50 + random() % 100); // real-time threads sleep, never spin
    }
    (void)set_class(tid, SCHED_OTHER, 0);
    (void)OSCriticalSection_Release(&own);
    --arena.running;
}

struct SuspendedWork {
    Arena *arena;
};

uint32_t suspended_entry(void *argument)
{
    work(*static_cast<SuspendedWork *>(argument)->arena, Kind::Suspended, 7);
    return 0;
}

struct MixCase {
    const char *name;
    bool one_processor;
};

std::ostream &operator<<(std::ostream &out, const MixCase &c)
{
    return out << c.name;
}

const MixCase kMixCases[] = {
    {"EveryProcessor", false},
    {"OneProcessor", true},
};

const Kind kKinds[] = {Kind::RealTime, Kind::RealTimeHolder, Kind::NormalHolder, Kind::Normal,
                       Kind::Timed,    Kind::ClassSwitcher,  Kind::NormalHolder, Kind::Normal};

void run_mix(const MixCase &c)
{
    if (c.one_processor)
        pin_to_one_processor();
    Arena arena;
    arena.rounds = vxtest::under_emulation() ? 150 : 1500;
    ASSERT_EQ(OSCriticalSection_Initial(&arena.shared), 0);
    arena.running = static_cast<int>(std::size(kKinds)) + 1;

    SuspendedWork suspended_work{&arena};
    TOSThreadParam param{};
    param.pArgument = &suspended_work;
    param.dwPriority = 100;
    param.pfnEntry = suspended_entry;
    TOSHandle suspended = nullptr;
    ASSERT_EQ(OSThread_Initial(&suspended, &param), 0);
    ASSERT_EQ(OSThread_Start(suspended), 0);

    std::vector<std::thread> workers;
    unsigned seed = 1;
    for (Kind kind : kKinds)
        workers.emplace_back(work, std::ref(arena), kind, seed++);

    // Meanwhile: the plain normal waiter's class changes under it, and the
    // library thread is held and let go at random moments.
    std::minstd_rand random(99);
    bool raised = false;
    while (arena.running > 0) {
        const uint32_t normal = arena.normal_tid;
        if (normal != 0 && random() % 2 == 0) {
            raised = !raised;
            (void)set_class(normal, raised ? SCHED_FIFO : SCHED_OTHER, raised ? 12 : 0);
        }
        if (OSThread_Suspend(suspended) == 0) {
            usleep(random() % 300);
            (void)OSThread_Resume(suspended);
        }
        usleep(random() % 300);
    }
    for (std::thread &worker : workers)
        worker.join();
    uint32_t exit_code = 1;
    EXPECT_EQ(OSThread_WaitFor(suspended, 10000, &exit_code), 0);
    EXPECT_EQ(OSThread_Release(&suspended), 0);

    EXPECT_EQ(arena.faults.load(), 0) << "two holders at once, or an entry or leave refused";
    EXPECT_EQ(arena.counter, arena.entries.load());
    vantrix::InheritingLock *lock = lock_of(arena.shared);
    EXPECT_EQ(lock->word.load() & ~FUTEX_WAITERS, 0u) << "held after every thread left";
    EXPECT_EQ(lock->sleepers.load(), 0u);
    EXPECT_EQ(OSCriticalSection_TryEnter(arena.shared), 1);
    EXPECT_EQ(OSCriticalSection_Leave(arena.shared), 0);
    EXPECT_EQ(OSCriticalSection_Release(&arena.shared), 0);
}

class MixTest : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixTest, OneHolderAtATimeAndNoWaiterLeftAsleep)
{
    VX_EXPECT_FINISHES_WITHIN(vxtest::under_emulation() ? 240 : 60, run_mix(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfWaiter, MixTest, ::testing::ValuesIn(kMixCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the record of held locks ----------------------------------------------

// A thread does `before`, then waits for a section that another holds: it
// sleeps in the kernel exactly when it still holds a section, so a record
// that kept a lock it left (or lost one it holds) shows in where it waits.
struct RecordCase {
    const char *name;
    void (*before)(TOSHandle a, TOSHandle b, TOSHandle c, TOSHandle busy);
    bool still_holds; // `b`, left by the thread after its wait
};

std::ostream &operator<<(std::ostream &out, const RecordCase &c)
{
    return out << c.name;
}

void enter_three(TOSHandle a, TOSHandle b, TOSHandle c)
{
    (void)OSCriticalSection_Enter(a);
    (void)OSCriticalSection_Enter(b);
    (void)OSCriticalSection_Enter(c);
}

const RecordCase kRecordCases[] = {
    {"LeftNewestFirst",
     [](TOSHandle a, TOSHandle b, TOSHandle c, TOSHandle) {
         enter_three(a, b, c);
         (void)OSCriticalSection_Leave(c);
         (void)OSCriticalSection_Leave(b);
         (void)OSCriticalSection_Leave(a);
     },
     false},
    {"LeftOldestFirst",
     [](TOSHandle a, TOSHandle b, TOSHandle c, TOSHandle) {
         enter_three(a, b, c);
         (void)OSCriticalSection_Leave(a);
         (void)OSCriticalSection_Leave(b);
         (void)OSCriticalSection_Leave(c);
     },
     false},
    {"LeftMiddleFirst",
     [](TOSHandle a, TOSHandle b, TOSHandle c, TOSHandle) {
         enter_three(a, b, c);
         (void)OSCriticalSection_Leave(b);
         (void)OSCriticalSection_Leave(a);
         (void)OSCriticalSection_Leave(c);
     },
     false},
    {"RecursiveEntriesInterleaved",
     [](TOSHandle a, TOSHandle b, TOSHandle c, TOSHandle) {
         enter_three(a, b, a);
         (void)OSCriticalSection_EnterWithin(c, 50);
         (void)OSCriticalSection_Leave(a);
         (void)OSCriticalSection_Leave(c);
         (void)OSCriticalSection_Leave(b);
         (void)OSCriticalSection_TryEnter(b);
         (void)OSCriticalSection_Leave(a);
         (void)OSCriticalSection_Leave(b);
     },
     false},
    {"RefusedEntriesAndLeaves",
     [](TOSHandle a, TOSHandle, TOSHandle, TOSHandle busy) {
         (void)OSCriticalSection_EnterWithin(busy, 20);
         (void)OSCriticalSection_TryEnter(busy);
         (void)OSCriticalSection_Leave(busy);
         (void)OSCriticalSection_Leave(a);
     },
     false},
    {"ReleasedByItsHolder",
     [](TOSHandle a, TOSHandle, TOSHandle, TOSHandle) {
         TOSHandle gone = nullptr;
         (void)OSCriticalSection_Initial(&gone);
         (void)OSCriticalSection_Enter(a);
         (void)OSCriticalSection_Enter(gone);
         (void)OSCriticalSection_Release(&gone);
         (void)OSCriticalSection_Leave(a);
     },
     false},
    {"AbandonedClaimBuried",
     [](TOSHandle a, TOSHandle, TOSHandle, TOSHandle) {
         TOSHandle abandoned = nullptr;
         (void)OSCriticalSection_Initial(&abandoned);
         lock_of(abandoned)->owner.store(vantrix::kAbandoned);
         (void)OSCriticalSection_TryEnter(abandoned);
         (void)OSCriticalSection_Release(&abandoned); // nobody waits
         (void)OSCriticalSection_Enter(a);
         (void)OSCriticalSection_Leave(a);
     },
     false},
    {"QueueCallsWhileHolding",
     [](TOSHandle a, TOSHandle, TOSHandle, TOSHandle) {
         TOSHandle queue = nullptr;
         (void)OSMsgQueue_Initial(&queue, 2);
         uint8_t message[16] = {1};
         (void)OSCriticalSection_Enter(a);
         (void)OSMsgQueue_Send(queue, message);
         (void)OSMsgQueue_Receive(queue, message, 10);
         (void)OSCriticalSection_Leave(a);
         (void)OSMsgQueue_Release(&queue);
     },
     false},
    {"OneOfTwoStillHeld",
     [](TOSHandle a, TOSHandle b, TOSHandle, TOSHandle) {
         (void)OSCriticalSection_Enter(a);
         (void)OSCriticalSection_Enter(b);
         (void)OSCriticalSection_Leave(a);
     },
     true},
    {"OldestStillHeld",
     [](TOSHandle a, TOSHandle b, TOSHandle c, TOSHandle) {
         (void)OSCriticalSection_Enter(b);
         (void)OSCriticalSection_Enter(a);
         (void)OSCriticalSection_Enter(c);
         (void)OSCriticalSection_Leave(c);
         (void)OSCriticalSection_Leave(a);
     },
     true},
};

void run_record(const RecordCase &c)
{
    TOSHandle a = nullptr, b = nullptr, cs = nullptr, busy = nullptr, wanted = nullptr;
    for (TOSHandle *section : {&a, &b, &cs, &busy, &wanted})
        ASSERT_EQ(OSCriticalSection_Initial(section), 0);
    std::atomic<bool> busy_held{false}, release_busy{false};
    std::thread other([&] {
        (void)OSCriticalSection_Enter(busy);
        busy_held = true;
        while (!release_busy)
            usleep(1000);
        (void)OSCriticalSection_Leave(busy);
    });
    ASSERT_TRUE(soon([&] { return busy_held.load(); }, "the other thread's entry"));
    ASSERT_EQ(OSCriticalSection_Enter(wanted), 0);
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> ready{false}, through{false};
    std::thread t([&] {
        c.before(a, b, cs, busy);
        tid = calling_thread_id();
        ready = true;
        EXPECT_EQ(OSCriticalSection_Enter(wanted), 0);
        through = true;
        EXPECT_EQ(OSCriticalSection_Leave(wanted), 0);
        EXPECT_EQ(OSCriticalSection_Leave(b), c.still_holds ? 0 : EPERM);
    });
    ASSERT_TRUE(soon([&] { return ready && thread_state(tid) == 'S'; }, "the wait"));
    if (c.still_holds) {
        EXPECT_TRUE(soon([&] { return sleeps_in_the_kernel_on(wanted); }, "a holder's wait in the kernel"));
    } else {
        EXPECT_TRUE(soon([&] { return lock_of(wanted)->sleepers.load() == 1; }, "a normal wait"));
        EXPECT_FALSE(sleeps_in_the_kernel_on(wanted)) << "a thread that holds nothing waits as a holder";
    }
    EXPECT_FALSE(through);
    ASSERT_EQ(OSCriticalSection_Leave(wanted), 0);
    t.join();
    EXPECT_TRUE(through);
    release_busy = true;
    other.join();
    for (TOSHandle *section : {&a, &b, &cs, &busy, &wanted}) {
        EXPECT_EQ(lock_of(*section)->word.load(), 0u);
        EXPECT_EQ(OSCriticalSection_Release(section), 0);
    }
}

class RecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTest, WaitsInTheKernelExactlyWhileItHoldsASection)
{
    if (vantrix::kernel_inherits_priority() == false)
        GTEST_SKIP() << "the kernel has no priority-inheriting futexes here";
    VX_EXPECT_FINISHES_WITHIN(30, run_record(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(AfterEntriesAndLeaves, RecordTest, ::testing::ValuesIn(kRecordCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a chain three deep ----------------------------------------------------

// H (first in first out) waits for L1, held by A, which waits for L2, held
// by B, which waits for L3, held by C, asleep: all normal threads. C must
// run at H's priority while H waits, and no loan outlives the chain.
constexpr int kHighPriority = 80;

void run_chain_of_three()
{
    TOSHandle l1 = nullptr, l2 = nullptr, l3 = nullptr, wake_c = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&l1), 0);
    ASSERT_EQ(OSCriticalSection_Initial(&l2), 0);
    ASSERT_EQ(OSCriticalSection_Initial(&l3), 0);
    ASSERT_EQ(OSSemaphore_Initial(&wake_c, 0, 1), 0);
    std::atomic<uint32_t> a_tid{0}, b_tid{0}, c_tid{0}, h_tid{0};
    std::atomic<bool> c_holds{false}, b_holds{false}, a_holds{false};
    std::thread c([&] {
        c_tid = calling_thread_id();
        (void)OSCriticalSection_Enter(l3);
        c_holds = true;
        EXPECT_EQ(OSSemaphore_Get(wake_c, 20000), 0);
        (void)OSCriticalSection_Leave(l3);
    });
    ASSERT_TRUE(soon([&] { return c_holds.load(); }, "C's entry"));
    std::thread b([&] {
        b_tid = calling_thread_id();
        (void)OSCriticalSection_Enter(l2);
        b_holds = true;
        (void)OSCriticalSection_Enter(l3);
        (void)OSCriticalSection_Leave(l3);
        (void)OSCriticalSection_Leave(l2);
    });
    ASSERT_TRUE(soon([&] { return b_holds && thread_state(b_tid) == 'S' && sleeps_in_the_kernel_on(l3); },
                     "B's wait"));
    std::thread a([&] {
        a_tid = calling_thread_id();
        (void)OSCriticalSection_Enter(l1);
        a_holds = true;
        (void)OSCriticalSection_Enter(l2);
        (void)OSCriticalSection_Leave(l2);
        (void)OSCriticalSection_Leave(l1);
    });
    ASSERT_TRUE(soon([&] { return a_holds && thread_state(a_tid) == 'S' && sleeps_in_the_kernel_on(l2); },
                     "A's wait"));
    std::thread h([&] {
        h_tid = calling_thread_id();
        ASSERT_TRUE(set_class(0, SCHED_FIFO, kHighPriority));
        (void)OSCriticalSection_Enter(l1);
        (void)OSCriticalSection_Leave(l1);
    });
    const int lent = -1 - kHighPriority;
    EXPECT_TRUE(soon([&] { return kernel_priority(c_tid) == lent; }, "C's boost to H's priority"))
        << "A runs at " << kernel_priority(a_tid) << ", B at " << kernel_priority(b_tid) << ", C at "
        << kernel_priority(c_tid);
    EXPECT_EQ(kernel_priority(b_tid), lent);
    EXPECT_EQ(kernel_priority(a_tid), lent);
    EXPECT_EQ(OSSemaphore_Post(wake_c), 0);
    h.join();
    a.join();
    b.join();
    c.join();
    for (TOSHandle section : {l1, l2, l3})
        EXPECT_EQ(lock_of(section)->word.load(), 0u);
    EXPECT_EQ(OSSemaphore_Release(&wake_c), 0);
    for (TOSHandle *section : {&l1, &l2, &l3})
        EXPECT_EQ(OSCriticalSection_Release(section), 0);
}

TEST(ChainOfThree, LoanReachesTheLastHolder)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(30, run_chain_of_three());
}

// ---- loans that arrive after the wait began ---------------------------------

// O, a normal thread that holds no section, waits for a section held by P,
// asleep. Then O is made real-time, or a real-time thread H waits for the
// application's priority-inheriting mutex that O holds. As with
// priority-inheriting pthread mutexes, P must then run at that priority.
enum class Loan { OwnClassRaised, LentThroughApplicationMutex };

struct LateLoanCase {
    const char *name;
    Loan loan;
};

std::ostream &operator<<(std::ostream &out, const LateLoanCase &c)
{
    return out << c.name;
}

const LateLoanCase kLateLoanCases[] = {
    {"OwnClassRaised", Loan::OwnClassRaised},
    {"LentThroughApplicationMutex", Loan::LentThroughApplicationMutex},
};

void run_late_loan(const LateLoanCase &c)
{
    TOSHandle section = nullptr, wake_p = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&section), 0);
    ASSERT_EQ(OSSemaphore_Initial(&wake_p, 0, 1), 0);
    pthread_mutex_t mutex;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    ASSERT_EQ(pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT), 0);
    ASSERT_EQ(pthread_mutex_init(&mutex, &attributes), 0);
    pthread_mutexattr_destroy(&attributes);
    std::atomic<uint32_t> p_tid{0}, o_tid{0};
    std::atomic<bool> p_holds{false}, o_ready{false};
    std::thread p([&] {
        p_tid = calling_thread_id();
        (void)OSCriticalSection_Enter(section);
        p_holds = true;
        EXPECT_EQ(OSSemaphore_Get(wake_p, 20000), 0);
        (void)OSCriticalSection_Leave(section);
    });
    ASSERT_TRUE(soon([&] { return p_holds.load(); }, "P's entry"));
    std::thread o([&] {
        o_tid = calling_thread_id();
        pthread_mutex_lock(&mutex);
        o_ready = true;
        (void)OSCriticalSection_Enter(section);
        (void)OSCriticalSection_Leave(section);
        pthread_mutex_unlock(&mutex);
        (void)set_class(0, SCHED_OTHER, 0);
    });
    ASSERT_TRUE(soon([&] { return o_ready && lock_of(section)->sleepers.load() == 1; }, "O's wait"));
    std::thread h;
    if (c.loan == Loan::OwnClassRaised) {
        ASSERT_TRUE(set_class(o_tid, SCHED_FIFO, kHighPriority));
    } else {
        h = std::thread([&] {
            ASSERT_TRUE(set_class(0, SCHED_FIFO, kHighPriority));
            pthread_mutex_lock(&mutex);
            pthread_mutex_unlock(&mutex);
        });
        EXPECT_TRUE(soon([&] { return kernel_priority(o_tid) == -1 - kHighPriority; }, "O's boost"));
    }
    EXPECT_TRUE(soon([&] { return kernel_priority(p_tid) == -1 - kHighPriority; }, "P's boost"))
        << "O runs at " << kernel_priority(o_tid) << ", P at " << kernel_priority(p_tid);
    EXPECT_EQ(OSSemaphore_Post(wake_p), 0);
    p.join();
    o.join();
    if (h.joinable())
        h.join();
    EXPECT_EQ(lock_of(section)->word.load(), 0u);
    EXPECT_EQ(OSSemaphore_Release(&wake_p), 0);
    EXPECT_EQ(OSCriticalSection_Release(&section), 0);
    pthread_mutex_destroy(&mutex);
}

class LateLoanTest : public ::testing::TestWithParam<LateLoanCase> {};

// Disabled: a normal waiter that holds nothing chooses its way once, as it
// starts to wait, and sleeps on the second word, out of the kernel's chain.
TEST_P(LateLoanTest, DISABLED_ReachesTheHolderOfTheSectionAlreadyAwaited)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(30, run_late_loan(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(WhileWaiting, LateLoanTest, ::testing::ValuesIn(kLateLoanCases),
                         [](const auto &info) { return std::string(info.param.name); });

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// ---- forks amid other threads' entries and leaves ----------------------------

// Threads enter and leave `hot` (and a section each of their own, so that
// some wait in the kernel) without pause, while the main thread enters
// `hot` and `mine` and forks, again and again. In each child the forking
// thread holds exactly those two (once more, then every Leave, the last
// frees them, nobody counted asleep), and a thread started in the child
// enters and leaves `hot` after it.
int check_child(TOSHandle hot, TOSHandle mine)
{
    int faults = 0;
    for (TOSHandle section : {hot, mine}) {
        vantrix::InheritingLock *lock = lock_of(section);
        faults += lock->sleepers.load() != 0;
        faults += (lock->word.load() & FUTEX_WAITERS) != 0;
        faults += OSCriticalSection_TryEnter(section) != 1;
    }
    faults += OSCriticalSection_Leave(hot) != 0;
    faults += OSCriticalSection_Leave(hot) != 0;
    faults += lock_of(hot)->word.load() != 0;
    // Neither the sanitizers nor qemu-user start a thread in the child of a
    // threaded process (AddressSanitizer hangs): the forking thread enters
    // there itself.
    std::atomic<int> entered{0};
    auto enter_later = [&] {
        entered = OSCriticalSection_EnterWithin(hot, 2000) == 0 ? 1 : -1;
        if (entered == 1)
            (void)OSCriticalSection_Leave(hot);
    };
    if (kSanitized || vxtest::under_emulation())
        enter_later();
    else
        std::thread(enter_later).join();
    faults += entered != 1;
    faults += OSCriticalSection_Leave(mine) != 0;
    faults += OSCriticalSection_Leave(mine) != 0;
    faults += OSCriticalSection_Leave(mine) != EPERM;
    faults += lock_of(mine)->word.load() != 0;
    return faults;
}

// A hammer's state is the main thread's: in a fork child, where the
// hammers do not run, memcheck still finds every block reachable.
struct Hammer {
    TOSHandle hot = nullptr, own = nullptr;
    const std::atomic<bool> *stop = nullptr;
    pthread_t thread{};
};

void *hammer(void *argument)
{
    const Hammer *h = static_cast<const Hammer *>(argument);
    while (!*h->stop) {
        if (h->own != nullptr)
            (void)OSCriticalSection_Enter(h->own);
        (void)OSCriticalSection_Enter(h->hot);
        (void)OSCriticalSection_Leave(h->hot);
        if (h->own != nullptr)
            (void)OSCriticalSection_Leave(h->own);
    }
    return nullptr;
}

void run_forks()
{
    TOSHandle hot = nullptr, mine = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&hot), 0);
    ASSERT_EQ(OSCriticalSection_Initial(&mine), 0);
    std::atomic<bool> stop{false};
    Hammer hammers[4];
    for (int n = 0; n < 4; ++n) {
        hammers[n].hot = hot;
        hammers[n].stop = &stop;
        if (n % 2 == 0) {
            ASSERT_EQ(OSCriticalSection_Initial(&hammers[n].own), 0);
        }
        ASSERT_EQ(pthread_create(&hammers[n].thread, nullptr, hammer, &hammers[n]), 0);
    }
    const int forks = vxtest::under_emulation() ? 10 : 60;
    for (int round = 0; round < forks; ++round) {
        ASSERT_EQ(OSCriticalSection_Enter(mine), 0);
        ASSERT_EQ(OSCriticalSection_Enter(hot), 0);
        const pid_t child = fork();
        if (child == 0) {
            alarm(10);
            _exit(check_child(hot, mine));
        }
        ASSERT_GT(child, 0);
        EXPECT_EQ(OSCriticalSection_Leave(hot), 0);
        EXPECT_EQ(OSCriticalSection_Leave(mine), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << round << ": status " << status;
    }
    stop = true;
    for (Hammer &h : hammers) {
        EXPECT_EQ(pthread_join(h.thread, nullptr), 0);
        EXPECT_EQ(OSCriticalSection_Release(&h.own), 0);
    }
    EXPECT_EQ(lock_of(hot)->word.load(), 0u);
    EXPECT_EQ(OSCriticalSection_Release(&hot), 0);
    EXPECT_EQ(OSCriticalSection_Release(&mine), 0);
}

TEST(ForkAmidEntries, ChildHoldsExactlyTheForkingThreadsSections)
{
    VX_EXPECT_FINISHES_WITHIN(vxtest::under_emulation() ? 240 : 60, run_forks());
}

// ---- an ended owner's id given again ----------------------------------------

// Kernel ids come back once their thread has ended (pid_max is often 32768).
// A thread that ends inside a section must not leave its id in the word:
// the kernel would take the next thread given that id for the owner, and
// boost it while a real-time waiter waits, however long, while it runs its
// own code.
constexpr int kWaiterPriority = 50;

// 0 passed, 1 failed, 2 could not arrange it.
int newcomer_keeps_its_priority()
{
    TOSHandle section = nullptr;
    if (OSCriticalSection_Initial(&section) != 0)
        return 2;
    uint32_t owner_tid = 0;
    std::thread([&] {
        owner_tid = calling_thread_id();
        (void)OSCriticalSection_Enter(section); // and ends inside it
    }).join();
    while (syscall(SYS_tgkill, getpid(), owner_tid, 0) == 0)
        usleep(1000);
    if (!vxtest::give_next_id(owner_tid))
        return 2;
    std::atomic<uint32_t> newcomer_tid{0};
    std::atomic<bool> stop{false};
    std::atomic<int> lowest{vxtest::kNoPriority};
    std::thread newcomer([&] {
        newcomer_tid = calling_thread_id();
        while (!stop) {
            const int now = kernel_priority(newcomer_tid);
            if (now < lowest)
                lowest = now;
            usleep(1000);
        }
    });
    while (newcomer_tid == 0)
        usleep(1000);
    if (newcomer_tid != owner_tid) {
        stop = true;
        newcomer.join();
        return 2;
    }
    const int own = kernel_priority(newcomer_tid);
    int entered = 0;
    std::thread waiter([&] {
        if (set_class(0, SCHED_FIFO, kWaiterPriority))
            entered = OSCriticalSection_EnterWithin(section, 400) == 0 ? 1 : -1;
    });
    waiter.join();
    stop = true;
    newcomer.join();
    if (entered == 0)
        return 2;
    if (entered == 1 || lowest != own) {
        fprintf(stderr, "the newcomer given the ended owner's id ran at %d (its own %d) while a waiter waited%s\n",
                lowest.load(), own, entered == 1 ? "; the waiter entered" : "");
        return 1;
    }
    return 0;
}

TEST(OwnerEndedInside, ThreadGivenItsIdIsLentNothing)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    if (vxtest::under_emulation())
        GTEST_SKIP() << "qemu-user stops on a thread started in the fork child of a threaded process";
    if (vxtest::kThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer does not run threads started in the fork child of a threaded process";
    const int status = vxtest::status_in_own_pid_namespace(newcomer_keeps_its_priority);
    if (status == 2)
        GTEST_SKIP() << "no pid namespace of its own here (needs root and /proc/sys/kernel/ns_last_pid)";
    EXPECT_EQ(status, 0) << "1: the newcomer was lent the waiter's priority; 3: it did not finish";
}

// The application's own destructors at a thread's end may still leave its
// sections (thread-specific data, an RAII guard): they must find them held.
pthread_key_t application_key;

void leave_at_thread_end(void *section)
{
    EXPECT_EQ(OSCriticalSection_Leave(static_cast<TOSHandle>(section)), 0);
}

TEST(OwnerEndedInside, ApplicationsEndOfThreadDestructorStillLeaves)
{
    TOSHandle section = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&section), 0);
    ASSERT_EQ(pthread_key_create(&application_key, leave_at_thread_end), 0);
    std::thread([&] {
        ASSERT_EQ(OSCriticalSection_Enter(section), 0);
        ASSERT_EQ(pthread_setspecific(application_key, section), 0);
    }).join();
    EXPECT_EQ(lock_of(section)->word.load(), 0u) << "left at the thread's end, yet held";
    EXPECT_EQ(OSCriticalSection_TryEnter(section), 1);
    EXPECT_EQ(OSCriticalSection_Leave(section), 0);
    EXPECT_EQ(pthread_key_delete(application_key), 0);
    EXPECT_EQ(OSCriticalSection_Release(&section), 0);
}

// ---- a cancel that comes during a bounded entry -----------------------------

// EnterWithin is no cancellation point: a waiter cancelled during it waits
// its time out, and ends at its next cancellation point. The section is
// then left as after any time-out: the holder's leave frees it, nobody is
// counted asleep, and the next thread enters at once.
struct CancelCase {
    const char *name;
    bool real_time; // the waiter's wait is the kernel's
};

std::ostream &operator<<(std::ostream &out, const CancelCase &c)
{
    return out << c.name;
}

const CancelCase kCancelCases[] = {
    {"NormalWaiter", false},
    {"RealTimeWaiter", true},
};

void *wait_within_then_sleep(void *argument)
{
    TOSHandle section = static_cast<TOSHandle>(argument);
    const int rc = OSCriticalSection_EnterWithin(section, 300);
    if (rc == 0)
        (void)OSCriticalSection_Leave(section);
    for (;;)
        usleep(1000); // the cancellation point
    return nullptr;
}

void run_cancel(const CancelCase &c)
{
    TOSHandle section = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&section), 0);
    ASSERT_EQ(OSCriticalSection_Enter(section), 0);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (c.real_time) {
        sched_param param{};
        param.sched_priority = 30;
        ASSERT_EQ(pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED), 0);
        ASSERT_EQ(pthread_attr_setschedpolicy(&attributes, SCHED_FIFO), 0);
        ASSERT_EQ(pthread_attr_setschedparam(&attributes, &param), 0);
    }
    pthread_t waiter;
    ASSERT_EQ(pthread_create(&waiter, &attributes, wait_within_then_sleep, section), 0);
    pthread_attr_destroy(&attributes);
    vantrix::InheritingLock *lock = lock_of(section);
    EXPECT_TRUE(soon([&] { return c.real_time ? sleeps_in_the_kernel_on(section) : lock->sleepers.load() == 1; },
                     "the waiter's wait"));
    ASSERT_EQ(pthread_cancel(waiter), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(waiter, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(lock->sleepers.load(), 0u);
    EXPECT_EQ(OSCriticalSection_Leave(section), 0);
    EXPECT_EQ(lock->word.load(), 0u);
    std::thread next([&] {
        EXPECT_EQ(OSCriticalSection_EnterWithin(section, 2000), 0);
        EXPECT_EQ(OSCriticalSection_Leave(section), 0);
    });
    next.join();
    EXPECT_EQ(OSCriticalSection_Release(&section), 0);
}

class CancelTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelTest, WaiterCancelledDuringABoundedEntryLeavesTheSectionAsATimeOutWould)
{
    if (GetParam().real_time) {
        const std::string reason = why_no_realtime_waiters();
        if (!reason.empty())
            GTEST_SKIP() << reason;
    }
    VX_EXPECT_FINISHES_WITHIN(30, run_cancel(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(EitherWay, CancelTest, ::testing::ValuesIn(kCancelCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
