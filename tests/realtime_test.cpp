// Priority inheritance through the locks that threads of any priority wait
// on: an application's critical section and a queue's record lock.
#include <vantrix.h>

#include "osplatform.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// Set in a fresh process: the threads library then refuses priority
// inheritance as one without PI futexes does.
std::atomic<bool> g_refuse_inheritance{false};

} // namespace

extern "C" int pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol)
{
    using Fn = int (*)(pthread_mutexattr_t *, int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutexattr_setprotocol"));
    return g_refuse_inheritance && protocol == PTHREAD_PRIO_INHERIT ? ENOTSUP : real(attr, protocol);
}

namespace {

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

// The record heads, in their fixed field order, up to the record lock.
struct MsgQueueRecordHead {
    uint32_t dwMaxMsgCount, dwCount, dwReadIndex, dwWriteIndex;
    TOSHandle hCriticalSection;
};
struct ConstQueueRecordHead {
    uint32_t dwElementCount, dwElementSize, dwElementStride;
    TOSHandle hCriticalSection;
};
struct VarQueueRecordHead {
    uint32_t *pdwBuffer;
    uint32_t dwReadID, dwNewestID, dwOldestID, dwAlignBits, dwBufferWords;
    TOSHandle hCriticalSection;
};

// Whether the threads library here makes priority-inheriting mutexes at all
// (a kernel or an emulator without PI futexes makes it refuse them).
bool inheritance_refused()
{
    pthread_mutexattr_t attr;
    pthread_mutex_t probe;
    pthread_mutexattr_init(&attr);
    int rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc == 0)
        rc = pthread_mutex_init(&probe, &attr);
    if (rc == 0)
        pthread_mutex_destroy(&probe);
    pthread_mutexattr_destroy(&attr);
    return rc != 0;
}

// ---- the kernel's view: who owns a held lock ------------------------------

// A priority-inheriting futex holds its owner's kernel thread id, which is
// how the kernel finds whom to boost; a plain mutex's word holds 1 or 2.
uint32_t owner_in_lock_word(TOSHandle lock)
{
    const auto *mutex = static_cast<const pthread_mutex_t *>(lock);
    return static_cast<uint32_t>(__atomic_load_n(&mutex->__data.__lock, __ATOMIC_ACQUIRE)) & FUTEX_TID_MASK;
}

struct LockCase {
    const char *name;
    int32_t (*create)(TOSHandle *);
    TOSHandle (*lock_of)(TOSHandle);
    int32_t (*release)(TOSHandle *);
};

std::ostream &operator<<(std::ostream &out, const LockCase &c)
{
    return out << c.name;
}

const TOSConstQueueParam kElementPool{2, 8, 2, nullptr, 0};
const TOSVarQueueParam kVarQueue{256, 4, 0, 2};

const LockCase kLockCases[] = {
    {"CriticalSection", OSCriticalSection_Initial, [](TOSHandle h) { return h; }, OSCriticalSection_Release},
    {"MessageQueueRecord", [](TOSHandle *h) { return OSMsgQueue_Initial(h, 4); },
     [](TOSHandle h) { return static_cast<MsgQueueRecordHead *>(h)->hCriticalSection; }, OSMsgQueue_Release},
    {"ElementQueueRecord", [](TOSHandle *h) { return OSConstQueue_Initial(h, &kElementPool); },
     [](TOSHandle h) { return static_cast<ConstQueueRecordHead *>(h)->hCriticalSection; }, OSConstQueue_Release},
    {"VarQueueRecord", [](TOSHandle *h) { return OSVarQueue_Initial(h, &kVarQueue); },
     [](TOSHandle h) { return static_cast<VarQueueRecordHead *>(h)->hCriticalSection; }, OSVarQueue_Release},
};

class InheritingLockTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(InheritingLockTest, HeldLockNamesItsHolderToTheKernel)
{
    if (inheritance_refused())
        GTEST_SKIP() << "the threads library refuses priority inheritance here; the locks are plain";
    TOSHandle object = nullptr;
    ASSERT_EQ(GetParam().create(&object), 0);
    const TOSHandle lock = GetParam().lock_of(object);
    ASSERT_EQ(OSCriticalSection_Enter(lock), 0);
    ASSERT_EQ(OSCriticalSection_Enter(lock), 0);
    EXPECT_EQ(owner_in_lock_word(lock), vantrix::kernel_thread_id());
    EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
    EXPECT_EQ(owner_in_lock_word(lock), vantrix::kernel_thread_id());
    EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
    EXPECT_EQ(owner_in_lock_word(lock), 0u);
    EXPECT_EQ(GetParam().release(&object), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryLockThreadsWaitOn, InheritingLockTest, ::testing::ValuesIn(kLockCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(InheritingLockFallback, WithoutInheritanceLocksArePlainAndStillWork)
{
    VX_EXPECT_FINISHES_WITHIN(20, {
        g_refuse_inheritance = true;
        for (const LockCase &c : kLockCases) {
            SCOPED_TRACE(c.name);
            TOSHandle object = nullptr;
            ASSERT_EQ(c.create(&object), 0);
            const TOSHandle lock = c.lock_of(object);
            EXPECT_EQ(OSCriticalSection_TryEnter(lock), 1);
            EXPECT_EQ(OSCriticalSection_Enter(lock), 0);
            EXPECT_NE(owner_in_lock_word(lock), vantrix::kernel_thread_id());
            int32_t other = -1;
            std::thread([&] { other = OSCriticalSection_TryEnter(lock); }).join();
            EXPECT_EQ(other, 0);
            EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
            EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
            EXPECT_EQ(c.release(&object), 0);
        }
        int32_t zone = OSTime_GetTimeZone();
        EXPECT_EQ(OSTime_SetTimeZone(zone), 0);
    });
}

// ---- the inversion: low holder, busy middle thread, high waiter -----------

// The waiter's call needs the lock that the holder holds.
struct InversionCase {
    const char *name;
    const LockCase &object;
    void (*contend)(TOSHandle);
};

std::ostream &operator<<(std::ostream &out, const InversionCase &c)
{
    return out << c.name;
}

const InversionCase kInversionCases[] = {
    {"EnterCriticalSection", kLockCases[0],
     [](TOSHandle h) {
         OSCriticalSection_Enter(h);
         OSCriticalSection_Leave(h);
     }},
    // The holder stands for a thread preempted inside a queue call.
    {"SendToMessageQueue", kLockCases[1],
     [](TOSHandle h) {
         const uint8_t message[16] = {1};
         EXPECT_EQ(OSMsgQueue_Send(h, message), 0);
     }},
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

TOSHandle start_thread(TOSThreadEntry entry, uint32_t priority)
{
    TOSThreadParam param{};
    param.dwStackSize = 256 * 1024;
    param.dwPriority = priority;
    param.pfnEntry = entry;
    TOSHandle thread = nullptr;
    EXPECT_EQ(OSThread_Initial(&thread, &param), 0);
    EXPECT_EQ(OSThread_Start(thread), 0);
    return thread;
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

// Empty when real-time threads can run here, otherwise why not.
std::string why_no_realtime()
{
    int shared = 0, own = 0;
    if (!pick_cpus(&shared, &own))
        return "needs two CPUs: one for the three threads, one for the test itself";
    if (inheritance_refused())
        return "the threads library refuses priority inheritance here; the locks are plain";
    int rc = 0;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    });
    probe.join();
    if (rc != 0)
        return std::string("the scheduler refuses real-time policies (") + strerror(rc) +
               "): needs root or CAP_SYS_NICE and real-time time in this control group";
    return "";
}

void run_inversion(const InversionCase &c)
{
    Stage stage;
    g_stage = &stage;
    int own = 0;
    ASSERT_TRUE(pick_cpus(&stage.cpu, &own));
    ASSERT_TRUE(pin_calling_thread_to(own));
    ASSERT_EQ(c.object.create(&stage.object), 0);
    stage.lock = c.object.lock_of(stage.object);
    stage.contend = c.contend;
    OSThread_KeyCreate();

    TOSHandle holder = start_thread(holder_entry, kHolderPriority);
    ASSERT_TRUE(raised_soon(stage.holding, "the holder's entry"));
    TOSHandle busy = start_thread(busy_entry, kBusyPriority);
    ASSERT_TRUE(raised_soon(stage.busy_started, "the busy thread's start"));
    TOSHandle waiter = start_thread(waiter_entry, kWaiterPriority);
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
    EXPECT_EQ(c.object.release(&stage.object), 0);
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

} // namespace
