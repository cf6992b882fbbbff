// Priority inheritance through the locks that threads of any priority wait
// on: an application's critical section and a queue's record lock; normal
// waiters beside real-time ones, sections whose owner ended inside, and a
// real-time taker beside its giver on one CPU.
#include <vantrix.h>

#include "csection.h"
#include "osmutex.h"
#include "osplatform.h"
#include "realtime.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vxtest::kernel_lacks_inheritance;
using vxtest::soon;
using vxtest::thread_state;
using vxtest::why_no_realtime_waiters;

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// On the library's scale: round robin at 60 and 72, first in first out at 92.
constexpr uint32_t kHolderPriority = 176;
constexpr uint32_t kBusyPriority = 200;
constexpr uint32_t kWaiterPriority = 240;

// The holder's need of CPU, the busy thread's run, and the bound for the
// waiter in between: well over the need, well under the busy run.
constexpr auto kHolderNeed = std::chrono::milliseconds(30);
constexpr auto kBusyRun = std::chrono::milliseconds(400);
constexpr double kWaiterBoundMs = 250;
// No real-time spin outlasts this, whatever the scheduler does.
constexpr auto kSpinCap = std::chrono::seconds(2);

// The message queue's record head, in its fixed field order, up to the
// receivers' lock (the critical section the queue owns).
struct MsgQueueRecordHead {
    uint32_t dwTag, dwMaxMsgCount;
    TOSHandle hCriticalSection;
};

// The waiter's call needs the lock that the holder holds.
struct InversionCase {
    const char *name;
    int32_t (*create)(TOSHandle *);
    TOSHandle (*lock_of)(TOSHandle);
    void (*contend)(TOSHandle);
    int32_t (*release)(TOSHandle *);
};

std::ostream &operator<<(std::ostream &out, const InversionCase &c)
{
    return out << c.name;
}

const InversionCase kInversionCases[] = {
    {"EnterCriticalSection", OSCriticalSection_Initial, [](TOSHandle h) { return h; },
     [](TOSHandle h) {
         OSCriticalSection_Enter(h);
         OSCriticalSection_Leave(h);
     },
     OSCriticalSection_Release},
    // A bounded entry lends its priority as the unbounded one does.
    {"EnterCriticalSectionWithin", OSCriticalSection_Initial, [](TOSHandle h) { return h; },
     [](TOSHandle h) {
         EXPECT_EQ(OSCriticalSection_EnterWithin(h, 60000), 0);
         OSCriticalSection_Leave(h);
     },
     OSCriticalSection_Release},
    // The holder stands for a thread preempted inside a queue call at the
    // head, where an urgent send writes.
    {"SendUrgentToMessageQueue", [](TOSHandle *h) { return OSMsgQueue_Initial(h, 4); },
     [](TOSHandle h) { return static_cast<MsgQueueRecordHead *>(h)->hCriticalSection; },
     [](TOSHandle h) {
         const uint8_t message[16] = {1};
         EXPECT_EQ(OSMsgQueue_SendUrgent(h, message), 0);
     },
     OSMsgQueue_Release},
};

// Shared by the three threads and the test's own thread. Each time point is
// written by one thread before it raises its flag.
struct Stage {
    int cpu = 0;
    TOSHandle object = nullptr;
    TOSHandle lock = nullptr;
    void (*contend)(TOSHandle) = nullptr;
    std::atomic<bool> holding{false}, busy_started{false};
    std::atomic<bool> holder_done{false}, busy_done{false}, waiter_done{false};
    Clock::time_point waiter_asked, waiter_through, busy_ended;
    Ms holder_cpu{0};
};

Stage *g_stage = nullptr;

bool pin_calling_thread_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

Ms thread_cpu_time()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return Ms(now.tv_sec * 1e3 + now.tv_nsec / 1e6);
}

// Spins while `pending` holds, and never past the cap.
template <typename Pending>
void spin_while(Pending pending)
{
    const auto cap = Clock::now() + kSpinCap;
    while (pending() && Clock::now() < cap) {
    }
}

uint32_t holder_entry(void *)
{
    Stage &s = *g_stage;
    if (!pin_calling_thread_to(s.cpu))
        return 1;
    OSCriticalSection_Enter(s.lock);
    s.holding = true;
    // The busy thread takes the CPU from here on; only inheritance lets
    // this thread run again before the busy one is through.
    spin_while([&] { return !s.busy_started.load(); });
    const Ms start = thread_cpu_time();
    spin_while([&] { return thread_cpu_time() - start < kHolderNeed; });
    s.holder_cpu = thread_cpu_time() - start;
    OSCriticalSection_Leave(s.lock);
    s.holder_done = true;
    return 0;
}

uint32_t busy_entry(void *)
{
    Stage &s = *g_stage;
    if (!pin_calling_thread_to(s.cpu))
        return 1;
    const auto end = Clock::now() + kBusyRun;
    s.busy_started = true;
    spin_while([&] { return Clock::now() < end; });
    s.busy_ended = Clock::now();
    s.busy_done = true;
    return 0;
}

uint32_t waiter_entry(void *)
{
    Stage &s = *g_stage;
    if (!pin_calling_thread_to(s.cpu))
        return 1;
    s.waiter_asked = Clock::now();
    s.contend(s.object);
    s.waiter_through = Clock::now();
    s.waiter_done = true;
    return 0;
}

::testing::AssertionResult raised_soon(const std::atomic<bool> &flag, const char *what)
{
    const auto limit = Clock::now() + std::chrono::seconds(5);
    while (!flag.load()) {
        if (Clock::now() > limit)
            return ::testing::AssertionFailure() << what << " did not happen within 5 s";
        usleep(1000);
    }
    return ::testing::AssertionSuccess();
}

// Two CPUs from the process's set: one for the three threads, one for the
// test's own thread, which the busy thread must not starve.
bool pick_cpus(int *shared, int *own)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return false;
    int found = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && found < 2; --cpu) {
        if (CPU_ISSET(cpu, &set))
            *(found++ == 0 ? shared : own) = cpu;
    }
    return found == 2;
}

std::string why_no_realtime()
{
    int shared = 0, own = 0;
    if (!pick_cpus(&shared, &own))
        return "needs two CPUs: one for the three threads, one for the test itself";
    return why_no_realtime_waiters();
}

void run_inversion(const InversionCase &c)
{
    Stage stage;
    g_stage = &stage;
    int own = 0;
    ASSERT_TRUE(pick_cpus(&stage.cpu, &own));
    ASSERT_TRUE(pin_calling_thread_to(own));
    ASSERT_EQ(c.create(&stage.object), 0);
    stage.lock = c.lock_of(stage.object);
    stage.contend = c.contend;
    OSThread_KeyCreate();

    TOSHandle holder = vxtest::start_thread(holder_entry, nullptr, kHolderPriority);
    ASSERT_TRUE(raised_soon(stage.holding, "the holder's entry"));
    TOSHandle busy = vxtest::start_thread(busy_entry, nullptr, kBusyPriority);
    ASSERT_TRUE(raised_soon(stage.busy_started, "the busy thread's start"));
    TOSHandle waiter = vxtest::start_thread(waiter_entry, nullptr, kWaiterPriority);
    ASSERT_TRUE(raised_soon(stage.waiter_done, "the waiter's entry"));
    ASSERT_TRUE(raised_soon(stage.busy_done, "the busy thread's end"));
    ASSERT_TRUE(raised_soon(stage.holder_done, "the holder's leave"));

    const double waited = Ms(stage.waiter_through - stage.waiter_asked).count();
    EXPECT_GE(stage.holder_cpu.count(), Ms(kHolderNeed).count());
    // It waited for the holder's need, and only for that.
    EXPECT_GE(waited, 0.8 * Ms(kHolderNeed).count());
    EXPECT_LT(waited, kWaiterBoundMs);
    EXPECT_GT(Ms(stage.busy_ended - stage.waiter_through).count(), 0.0)
        << "the waiter got the lock only after the busy thread";

    for (TOSHandle *thread : {&holder, &busy, &waiter})
        EXPECT_EQ(OSThread_Release(thread), 0);
    EXPECT_EQ(c.release(&stage.object), 0);
    EXPECT_EQ(OSThread_KeyDestroy(), 0);
}

class PriorityInversionTest : public ::testing::TestWithParam<InversionCase> {};

TEST_P(PriorityInversionTest, WaiterGetsTheLockWithinTheHoldersNeedNotAfterTheBusyThread)
{
    const std::string reason = why_no_realtime();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(20, run_inversion(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(ThroughEveryKindOfLock, PriorityInversionTest, ::testing::ValuesIn(kInversionCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- normal waiters beside real-time ones ----------------------------------

vantrix::InheritingLock *inheriting(TOSHandle lock)
{
    return vantrix::section_lock(lock);
}

// A library thread's kernel id, as the lock's word holds it.
uint32_t calling_thread_id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

bool make_calling_thread_first_in_first_out()
{
    sched_param param{};
    param.sched_priority = 10;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// A thread that makes one contending call; `tid` is known once it started.
struct Contender {
    std::atomic<uint32_t> tid{0};
    std::atomic<bool> through{false};
    std::atomic<bool> scheduled{true};
    std::thread thread;

    void start(void (*contend)(TOSHandle), TOSHandle object, bool real_time)
    {
        thread = std::thread([this, contend, object, real_time] {
            if (real_time)
                scheduled = make_calling_thread_first_in_first_out();
            tid = calling_thread_id();
            contend(object);
            through = true;
        });
    }
    bool asleep() const { return tid != 0 && thread_state(tid) == 'S'; }
    // A thread that stays blocked ends with the process.
    void finish()
    {
        if (through)
            thread.join();
        else
            thread.detach();
    }
};

// A normal holder; a real-time waiter asleep in the kernel; a normal one
// asleep on the lock's second word; the holder leaves. The kernel hands the
// lock to the real-time waiter and keeps its waiters bit in the word, so the
// real-time waiter's leave goes through the kernel too: that leave must
// wake the normal one.
void run_normal_behind_real_time(const InversionCase &c)
{
    TOSHandle object = nullptr;
    ASSERT_EQ(c.create(&object), 0);
    TOSHandle lock = c.lock_of(object);
    vantrix::InheritingLock *word = inheriting(lock);
    ASSERT_EQ(OSCriticalSection_Enter(lock), 0);

    Contender real_time, normal;
    real_time.start(c.contend, object, true);
    EXPECT_TRUE(soon([&] { return (word->word.load() & FUTEX_WAITERS) != 0; }, "the real-time waiter's sleep"));
    ASSERT_TRUE(real_time.scheduled);
    normal.start(c.contend, object, false);
    EXPECT_TRUE(soon([&] { return word->sleepers.load() == 1 && normal.asleep(); }, "the normal waiter's sleep"));
    ASSERT_EQ(OSCriticalSection_Leave(lock), 0);

    EXPECT_TRUE(soon([&] { return real_time.through.load(); }, "the real-time waiter's call"));
    EXPECT_TRUE(soon([&] { return normal.through.load(); }, "the normal waiter's call"))
        << "TryEnter from here answers " << OSCriticalSection_TryEnter(lock);
    real_time.finish();
    normal.finish();
    if (normal.through) {
        EXPECT_EQ(c.release(&object), 0);
    }
}

class NormalBehindRealTimeTest : public ::testing::TestWithParam<InversionCase> {};

TEST_P(NormalBehindRealTimeTest, NormalWaiterGetsTheLockTheRealTimeWaiterLeaves)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(30, run_normal_behind_real_time(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(ThroughEveryKindOfLock, NormalBehindRealTimeTest, ::testing::ValuesIn(kInversionCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Eight senders, six of them first in first out, retry a small queue that
// is mostly full (sleeping a little between tries); two normal receivers
// take everything. Every lock of the queue sees real-time and normal
// waiters at once.
void run_loaded_queue()
{
    const bool emulated = getenv("VANTRIX_EMULATOR") != nullptr;
    constexpr int kSenders = 8, kRealTimeSenders = 6, kReceivers = 2;
    const int per_sender = emulated ? 300 : 3000;
    TOSHandle queue = nullptr;
    ASSERT_EQ(OSMsgQueue_Initial(&queue, 4), 0);
    std::atomic<int> received{0}, refused_policy{0};
    std::vector<std::atomic<int>> from(kSenders);
    std::vector<std::thread> threads;
    for (int sender = 0; sender < kSenders; ++sender) {
        threads.emplace_back([&, sender] {
            if (sender < kRealTimeSenders && !make_calling_thread_first_in_first_out())
                ++refused_policy;
            uint8_t message[16] = {static_cast<uint8_t>(sender)};
            for (int i = 0; i < per_sender; ++i) {
                while (OSMsgQueue_Send(queue, message) != 0)
                    usleep(200);
            }
        });
    }
    for (int receiver = 0; receiver < kReceivers; ++receiver) {
        threads.emplace_back([&] {
            uint8_t message[16] = {};
            while (received.load() < kSenders * per_sender) {
                if (OSMsgQueue_Receive(queue, message, 50) == 0) {
                    ++from[message[0] % kSenders];
                    ++received;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(refused_policy.load(), 0);
    for (int sender = 0; sender < kSenders; ++sender)
        EXPECT_EQ(from[sender].load(), per_sender) << "sender " << sender;
    EXPECT_EQ(OSMsgQueue_Release(&queue), 0);
}

TEST(LoadedQueueTest, RealTimeAndNormalSendersAndNormalReceiversAllGetThrough)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(120, run_loaded_queue());
}

// A real-time sender that wakes on the CPU of a normal sender caught
// between its reservation and its message must not find the queue empty
// (count 0, nothing to peek) and still be refused as full: a send that finds
// no room waits, lending its priority, for the steps already on their way.
TEST(LoadedQueueTest, RealTimeSenderIsRefusedOnlyByAFullQueue)
{
    const std::string reason = why_no_realtime();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    int shared = 0, own = 0;
    ASSERT_TRUE(pick_cpus(&shared, &own));
    VX_EXPECT_FINISHES_WITHIN(60, {
        TOSHandle queue = nullptr;
        ASSERT_EQ(OSMsgQueue_Initial(&queue, 1), 0);
        std::atomic<bool> stop{false};
        auto on_shared_cpu = [shared] {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(shared, &set);
            return pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        };
        std::thread normal([&] {
            ASSERT_EQ(on_shared_cpu(), 0);
            uint8_t msg[16] = {1};
            while (!stop) {
                (void)OSMsgQueue_Send(queue, msg);
                (void)OSMsgQueue_Receive(queue, msg, 0);
            }
        });
        int refused_while_empty = 0;
        std::thread real_time([&] {
            ASSERT_EQ(on_shared_cpu(), 0);
            sched_param param{};
            param.sched_priority = 50;
            ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param), 0);
            uint8_t msg[16] = {2};
            for (int i = 0; i < 500; ++i) {
                usleep(200);
                if (OSMsgQueue_GetElementCount(queue) != 0)
                    continue;
                if (OSMsgQueue_Send(queue, msg) == 0) {
                    (void)OSMsgQueue_Receive(queue, msg, 0);
                    continue;
                }
                if (OSMsgQueue_Peek(queue, msg) != 0 && OSMsgQueue_GetElementCount(queue) == 0)
                    ++refused_while_empty;
            }
        });
        real_time.join();
        stop = true;
        normal.join();
        OSMsgQueue_Release(&queue);
        EXPECT_EQ(refused_while_empty, 0) << "sends refused by an empty queue";
    });
}

// ---- a section whose owner ended inside it ---------------------------------

// Processor time of a thread of this process, from the kernel's count.
Ms thread_cpu_time_of(std::thread &thread)
{
    clockid_t clock = 0;
    timespec used{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0)
        return Ms(-1);
    return Ms(used.tv_sec * 1e3 + used.tv_nsec / 1e6);
}

// Over one second the waiters stay blocked (asleep, not through) and use
// next to no processor time.
void expect_blocked_and_idle(Contender &real_time, Contender &normal)
{
    EXPECT_TRUE(soon([&] { return real_time.asleep() || real_time.through; }, "the real-time waiter's sleep"));
    EXPECT_TRUE(soon([&] { return normal.asleep() || normal.through; }, "the normal waiter's sleep"));
    const Ms real_time_before = thread_cpu_time_of(real_time.thread);
    const Ms normal_before = thread_cpu_time_of(normal.thread);
    sleep(1);
    for (Contender *waiter : {&real_time, &normal}) {
        SCOPED_TRACE(waiter == &real_time ? "the real-time waiter" : "the normal waiter");
        EXPECT_FALSE(waiter->through) << "it entered a section whose owner ended inside it";
        EXPECT_EQ(thread_state(waiter->tid), 'S');
    }
    EXPECT_LT((thread_cpu_time_of(real_time.thread) - real_time_before).count(), 100.0);
    EXPECT_LT((thread_cpu_time_of(normal.thread) - normal_before).count(), 100.0);
    real_time.finish();
    normal.finish();
}

void enter_and_leave(TOSHandle lock)
{
    OSCriticalSection_Enter(lock);
    OSCriticalSection_Leave(lock);
}

enum class OwnerGone { BeforeTheWaitersCame, WhileTheyWaited, InTheParentOfAFork };

struct OwnerGoneCase {
    const char *name;
    OwnerGone when;
};

std::ostream &operator<<(std::ostream &out, const OwnerGoneCase &c)
{
    return out << c.name;
}

const OwnerGoneCase kOwnerGoneCases[] = {
    {"OwnerEndedBeforeTheWaitersCame", OwnerGone::BeforeTheWaitersCame},
    {"OwnerEndedWhileTheyWaited", OwnerGone::WhileTheyWaited},
    {"OwnerIsInTheParentOfAFork", OwnerGone::InTheParentOfAFork},
};

void run_owner_gone(const OwnerGoneCase &c)
{
    TOSHandle lock = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&lock), 0);
    std::atomic<bool> entered{false}, end{false};
    std::thread owner([&] {
        OSCriticalSection_Enter(lock);
        entered = true;
        while (!end)
            usleep(1000);
    });
    ASSERT_TRUE(soon([&] { return entered.load(); }, "the owner's entry"));
    Contender real_time, normal;
    switch (c.when) {
    case OwnerGone::BeforeTheWaitersCame:
        end = true;
        owner.join();
        real_time.start(enter_and_leave, lock, true);
        normal.start(enter_and_leave, lock, false);
        expect_blocked_and_idle(real_time, normal);
        break;
    case OwnerGone::WhileTheyWaited:
        real_time.start(enter_and_leave, lock, true);
        EXPECT_TRUE(soon([&] { return (inheriting(lock)->word.load() & FUTEX_WAITERS) != 0; },
                         "the real-time waiter's sleep"));
        normal.start(enter_and_leave, lock, false);
        EXPECT_TRUE(soon([&] { return normal.asleep(); }, "the normal waiter's sleep"));
        end = true;
        owner.join();
        expect_blocked_and_idle(real_time, normal);
        break;
    case OwnerGone::InTheParentOfAFork: {
        const pid_t child = fork();
        if (child == 0) {
            alarm(10);
            _exit(vxtest::run_reporting_failures([&] {
                real_time.start(enter_and_leave, lock, true);
                normal.start(enter_and_leave, lock, false);
                expect_blocked_and_idle(real_time, normal);
            }));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fork child's status " << status;
        end = true;
        owner.join();
        break;
    }
    }
    EXPECT_TRUE(real_time.scheduled);
}

// A bounded entry of either kind gives up after its time-out, on a section
// that another thread holds and on one whose owner ended while it waited;
// a real-time waiter that gave up leaves the kernel's state of the word
// such that the lock still works for whoever comes next.
enum class Holder { Holds, EndsWhileTheyWait };

struct TimedEntryCase {
    const char *name;
    Holder holder;
    bool without_monotonic_call = false;  // a kernel before 5.14: the older call, in steps
};

std::ostream &operator<<(std::ostream &out, const TimedEntryCase &c)
{
    return out << c.name;
}

const TimedEntryCase kTimedEntryCases[] = {
    {"OnAHeldSection", Holder::Holds},
    {"OnASectionWhoseOwnerEndedMeanwhile", Holder::EndsWhileTheyWait},
    {"OnAHeldSectionWithoutTheMonotonicCall", Holder::Holds, true},
    {"OnASectionWhoseOwnerEndedWithoutTheMonotonicCall", Holder::EndsWhileTheyWait, true},
};

// Every thread of the process from here on: the kernel's monotonic timed
// inheriting call (FUTEX_LOCK_PI2) answers ENOSYS, as before Linux 5.14.
bool refuse_the_monotonic_inheriting_call()
{
    constexpr uint32_t kFutexCommandMask = 0x7F; // without the private and clock flags
#ifdef SYS_futex_time64
    constexpr uint32_t kFutexTime64 = SYS_futex_time64;
#else
    constexpr uint32_t kFutexTime64 = SYS_futex;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFutexTime64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kFutexCommandMask),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_LOCK_PI2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

constexpr uint32_t kTimedEntryMs = 300;

// It sleeps while it waits: a real-time waiter that spun would starve the
// threads below it.
void enter_within_and_time_out(TOSHandle lock)
{
    const auto before = Clock::now();
    const Ms cpu_before = thread_cpu_time();
    EXPECT_EQ(OSCriticalSection_EnterWithin(lock, kTimedEntryMs), -1);
    const double waited = Ms(Clock::now() - before).count();
    EXPECT_GE(waited, kTimedEntryMs);
    EXPECT_LT(waited, kTimedEntryMs + 5000.0);
    EXPECT_LT((thread_cpu_time() - cpu_before).count(), 100.0) << "it spun instead of sleeping";
}

void run_timed_entry(const TimedEntryCase &c)
{
    if (c.without_monotonic_call) {
        ASSERT_TRUE(refuse_the_monotonic_inheriting_call()) << strerror(errno);
        uint32_t word = 0;
        ASSERT_NE(syscall(SYS_futex, &word, FUTEX_LOCK_PI2_PRIVATE, 0, nullptr, nullptr, 0), 0);
        ASSERT_EQ(errno, ENOSYS);
    }
    TOSHandle lock = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&lock), 0);
    std::atomic<bool> entered{false}, leave{false};
    std::thread owner([&] {
        OSCriticalSection_Enter(lock);
        entered = true;
        while (!leave)
            usleep(1000);
        if (c.holder == Holder::Holds)
            OSCriticalSection_Leave(lock);
    });
    ASSERT_TRUE(soon([&] { return entered.load(); }, "the owner's entry"));
    Contender real_time, normal;
    real_time.start(enter_within_and_time_out, lock, true);
    normal.start(enter_within_and_time_out, lock, false);
    EXPECT_TRUE(soon([&] { return real_time.asleep() && normal.asleep(); }, "the waiters' sleep"));
    if (c.holder == Holder::EndsWhileTheyWait) {
        leave = true;
        owner.join();
    }
    EXPECT_TRUE(soon([&] { return real_time.through && normal.through; }, "the time-outs"));
    real_time.finish();
    normal.finish();
    EXPECT_TRUE(real_time.scheduled);
    if (c.holder == Holder::Holds) {
        leave = true;
        owner.join();
        Contender next;
        next.start([](TOSHandle h) {
            EXPECT_EQ(OSCriticalSection_EnterWithin(h, 10000), 0);
            EXPECT_EQ(OSCriticalSection_Leave(h), 0);
        }, lock, true);
        EXPECT_TRUE(soon([&] { return next.through.load(); }, "the next entry"));
        next.finish();
        EXPECT_EQ(OSCriticalSection_TryEnter(lock), 1);
        EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
        EXPECT_EQ(OSCriticalSection_Release(&lock), 0);
    } else {
        EXPECT_EQ(OSCriticalSection_TryEnter(lock), 0) << "a section whose owner ended stays held";
    }
}

class TimedEntryTest : public ::testing::TestWithParam<TimedEntryCase> {};

TEST_P(TimedEntryTest, RealTimeAndNormalWaitersGiveUpAfterTheirTimeOut)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    if (GetParam().without_monotonic_call && getenv("VANTRIX_EMULATOR") != nullptr)
        GTEST_SKIP() << "qemu-user applies no seccomp filter of the emulated program";
    VX_EXPECT_FINISHES_WITHIN(30, run_timed_entry(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, TimedEntryTest, ::testing::ValuesIn(kTimedEntryCases),
                         [](const auto &info) { return std::string(info.param.name); });

class OwnerGoneTest : public ::testing::TestWithParam<OwnerGoneCase> {};

// As a priority-inheriting pthread mutex that is not robust: every waiter
// stays blocked without using the processor, whenever it came.
TEST_P(OwnerGoneTest, EveryWaiterStaysBlockedAndIdle)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    if (GetParam().when == OwnerGone::InTheParentOfAFork) {
        if (vxtest::kThreadSanitizer)
            GTEST_SKIP() << "ThreadSanitizer does not run threads started in the fork child of a threaded process";
        if (getenv("VANTRIX_EMULATOR") != nullptr)
            GTEST_SKIP() << "qemu-user stops on a thread started in the fork child of a threaded process";
    }
    VX_EXPECT_FINISHES_WITHIN(30, run_owner_gone(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(WhenTheOwnerEnded, OwnerGoneTest, ::testing::ValuesIn(kOwnerGoneCases),
                         [](const auto &info) { return std::string(info.param.name); });


// ---- one CPU: a real-time taker and its giver ---------------------------

// A real-time taker and the normal thread that gives to it share one CPU:
// the giver runs only while the taker sleeps, so a taker that kept spinning
// for its unit would keep it from ever coming.
constexpr int kHandovers = 500;

struct Handover {
    TOSHandle units = nullptr, acks = nullptr;
    std::atomic<int> taken{0};
    vxtest::Step taker_step{"the real-time taker"};
    vxtest::Step giver_step{"the giver"};
};

uint32_t take_every_unit(void *pHandover)
{
    auto &h = *static_cast<Handover *>(pHandover);
    for (int i = 0; i < kHandovers; ++i) {
        h.taker_step.mark("OSSemaphore_Get of the units");
        if (OSSemaphore_Get(h.units, 5000) != 0)
            return 1;
        h.taken.fetch_add(1);
        h.taker_step.mark("OSSemaphore_Post of the acknowledgements");
        (void)OSSemaphore_Post(h.acks);
    }
    h.taker_step.mark("its return");
    return 0;
}

void hand_over_on_one_cpu()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    // The threads made from here on inherit the set.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0) << strerror(errno);
    Handover h;
    vxtest::watch(h.taker_step);
    vxtest::watch(h.giver_step);
    ASSERT_EQ(OSSemaphore_Initial(&h.units, 0, 1), 0);
    ASSERT_EQ(OSSemaphore_Initial(&h.acks, 0, 1), 0);
    OSThread_KeyCreate();
    TOSHandle taker = vxtest::start_thread(take_every_unit, &h, kWaiterPriority);
    ASSERT_NE(taker, nullptr);
    std::thread giver([&] {
        for (int i = 0; i < kHandovers; ++i) {
            h.giver_step.mark("OSSemaphore_Post of the units");
            (void)OSSemaphore_Post(h.units);
            h.giver_step.mark("OSSemaphore_Get of the acknowledgements");
            if (OSSemaphore_Get(h.acks, 5000) != 0)
                break;
        }
        h.giver_step.mark("its return");
    });
    giver.join();
    uint32_t code = 1;
    EXPECT_EQ(OSThread_WaitFor(taker, 10000, &code), 0);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(h.taken.load(), kHandovers);
    EXPECT_EQ(OSThread_Release(&taker), 0);
    EXPECT_EQ(OSSemaphore_Release(&h.units), 0);
    EXPECT_EQ(OSSemaphore_Release(&h.acks), 0);
    EXPECT_EQ(OSThread_KeyDestroy(), 0);
}

TEST(OneCpu, RealTimeTakerGetsEveryUnitFromTheGiverBesideIt)
{
    const std::string reason = why_no_realtime_waiters();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(30, hand_over_on_one_cpu());
}

} // namespace
