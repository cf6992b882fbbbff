// What every library wait promises whatever happens to the waiting thread:
// a cancelled wait leaves its object as a time-out would, and a thread held
// by Suspend never holds a library object's internal lock.
#include "vantrix.h"

#include "oswait.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <random>
#include <thread>

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr uint32_t kLongTimeoutMs = 60000;
constexpr uint32_t kTakeTimeoutMs = 5000;

// One object that can be waited on, with a way to add one unit to what the
// wait waits for and to take one back.
struct Waitable {
    virtual ~Waitable() = default;
    virtual bool wait(uint32_t timeout) = 0; // true when it got what it waited for
    virtual void give() = 0;
    // Returns what a successful wait holds, where the object wants it back.
    virtual void put_back() {}
};

struct SemaphoreWaitable : Waitable {
    TOSHandle sem = nullptr;
    SemaphoreWaitable() { EXPECT_EQ(OSSemaphore_Initial(&sem, 0, 8), 0); }
    ~SemaphoreWaitable() override { OSSemaphore_Release(&sem); }
    bool wait(uint32_t timeout) override { return OSSemaphore_Get(sem, timeout) == 0; }
    void give() override { EXPECT_EQ(OSSemaphore_Post(sem), 0); }
};

struct EventWaitable : Waitable {
    TOSHandle event = nullptr;
    EventWaitable() { EXPECT_EQ(OSEvent_Initial(&event, 0), 0); }
    ~EventWaitable() override { OSEvent_Release(&event); }
    bool wait(uint32_t timeout) override { return OSEvent_WaitFor(event, timeout) == 0; }
    void give() override { EXPECT_EQ(OSEvent_Set(event), 0); }
};

struct MsgQueueWaitable : Waitable {
    TOSHandle queue = nullptr;
    uint8_t sent[16] = {7, 1, 2, 3};
    MsgQueueWaitable() { EXPECT_EQ(OSMsgQueue_Initial(&queue, 4), 0); }
    ~MsgQueueWaitable() override { OSMsgQueue_Release(&queue); }
    bool wait(uint32_t timeout) override
    {
        uint8_t got[16] = {};
        if (OSMsgQueue_Receive(queue, got, timeout) != 0)
            return false;
        EXPECT_EQ(std::memcmp(got, sent, sizeof got), 0);
        return true;
    }
    void give() override { EXPECT_EQ(OSMsgQueue_Send(queue, sent), 0); }
};

// A queue of one slot, full: the bounded send waits for the room that a
// receive gives.
struct MsgQueueRoomWaitable : Waitable {
    TOSHandle queue = nullptr;
    uint8_t waiting[16] = {1};
    uint8_t sent[16] = {2};
    MsgQueueRoomWaitable()
    {
        EXPECT_EQ(OSMsgQueue_Initial(&queue, 1), 0);
        EXPECT_EQ(OSMsgQueue_Send(queue, waiting), 0);
    }
    ~MsgQueueRoomWaitable() override { OSMsgQueue_Release(&queue); }
    bool wait(uint32_t timeout) override { return OSMsgQueue_SendWithin(queue, sent, timeout) == 0; }
    void give() override
    {
        uint8_t got[16] = {};
        EXPECT_EQ(OSMsgQueue_Receive(queue, got, 0), 0);
    }
};

// A pool of one element: the free-ring wait waits while it is out, the
// filled-ring wait while it is not filled.
struct ConstQueueWaitable : Waitable {
    TOSHandle queue = nullptr;
    void *element = nullptr;
    bool filled_ring;
    explicit ConstQueueWaitable(bool filled) : filled_ring(filled)
    {
        const TOSConstQueueParam param{1, 32, 3, nullptr, 0};
        EXPECT_EQ(OSConstQueue_Initial(&queue, &param), 0);
        if (!filled_ring)
            element = OSConstQueue_GetElementFromEmptyQueue(queue, 0);
    }
    ~ConstQueueWaitable() override { OSConstQueue_Release(&queue); }
    void put_back() override
    {
        if (filled_ring) {
            EXPECT_EQ(OSConstQueue_PutElementToEmptyQueue(queue, element), 0);
        }
    }
    bool wait(uint32_t timeout) override
    {
        void *got = filled_ring ? OSConstQueue_GetElementFromFilledQueue(queue, timeout)
                                : OSConstQueue_GetElementFromEmptyQueue(queue, timeout);
        if (got == nullptr)
            return false;
        element = got;
        return true;
    }
    void give() override
    {
        if (filled_ring) {
            void *free_element = OSConstQueue_GetElementFromEmptyQueue(queue, 0);
            ASSERT_NE(free_element, nullptr);
            EXPECT_EQ(OSConstQueue_PutElementToFilledQueue(queue, free_element), 0);
        } else {
            EXPECT_EQ(OSConstQueue_PutElementToEmptyQueue(queue, element), 0);
        }
    }
};

enum class Kind { Semaphore, Event, MsgQueue, MsgQueueRoom, FreeRing, FilledRing };

Waitable *make_waitable(Kind kind)
{
    switch (kind) {
    case Kind::Semaphore:
        return new SemaphoreWaitable;
    case Kind::Event:
        return new EventWaitable;
    case Kind::MsgQueue:
        return new MsgQueueWaitable;
    case Kind::MsgQueueRoom:
        return new MsgQueueRoomWaitable;
    case Kind::FreeRing:
        return new ConstQueueWaitable(false);
    case Kind::FilledRing:
        return new ConstQueueWaitable(true);
    }
    return nullptr;
}

// Ended by the library's Terminate, or by the application's own cancel.
enum class Ender { Terminate, PthreadCancel };

struct CancelCase {
    const char *name;
    Kind kind;
    uint32_t timeout;
    Ender ender;
    const char *call; // the wait, for the reports
};

// Every pthread_cancel of the process, the library's included, goes through
// here: armed, it gives one unit just before the cancel, so that the
// wake-up goes to the waiter being cancelled, which is then most often
// cancelled before it can take the unit.
Waitable *g_give_before_cancel = nullptr;

} // namespace

extern "C" int pthread_cancel(pthread_t thread)
{
    using Cancel = int (*)(pthread_t);
    static const Cancel real = reinterpret_cast<Cancel>(dlsym(RTLD_NEXT, "pthread_cancel"));
    if (Waitable *waitable = __atomic_exchange_n(&g_give_before_cancel, nullptr, __ATOMIC_SEQ_CST))
        waitable->give();
    return real(thread);
}

namespace {

std::ostream &operator<<(std::ostream &out, const CancelCase &c)
{
    return out << c.name;
}

std::atomic<int> g_waits_entered{0};

// The waiter that is cancelled, and whether its wait got the unit first.
struct Doomed {
    Waitable *waitable;
    uint32_t timeout;
    std::atomic<bool> took{false};
};

uint32_t wait_until_cancelled(void *pDoomed)
{
    auto *doomed = static_cast<Doomed *>(pDoomed);
    g_waits_entered.fetch_add(1);
    doomed->took = doomed->waitable->wait(doomed->timeout);
    return 1; // reached only if the wait ended without being cancelled
}

void wait_until_entered(int waits)
{
    while (g_waits_entered.load() < waits)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Entered the call; give it time to reach its sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TOSHandle start_library_waiter(Doomed &doomed)
{
    TOSThreadParam param{};
    param.dwStackSize = 256 * 1024;
    param.pArgument = &doomed;
    param.dwPriority = 100;
    param.pfnEntry = wait_until_cancelled;
    TOSHandle thread = nullptr;
    EXPECT_EQ(OSThread_Initial(&thread, &param), 0);
    EXPECT_EQ(OSThread_Start(thread), 0);
    return thread;
}

void end_library_waiter(TOSHandle thread)
{
    EXPECT_EQ(OSThread_Terminate(thread), 0);
    EXPECT_EQ(OSThread_WaitFor(thread, kForever, nullptr), 0);
    OSThread_Release(&thread);
}

class WaitCancelTest : public ::testing::TestWithParam<CancelCase> {};

// Two sleepers, the doomed one first, so that the kernel wakes it first; one
// unit given just before its cancel must still reach the other one (a
// cancelled waiter passes on a wake-up it took with it). True when it did.
bool cancel_one_of_two_sleepers(const CancelCase &c, Waitable &waitable)
{
    g_waits_entered = 0;
    Doomed doomed{&waitable, c.timeout};
    TOSHandle library_thread = nullptr;
    std::thread application_thread;
    if (c.ender == Ender::Terminate)
        library_thread = start_library_waiter(doomed);
    else
        application_thread = std::thread([&] { (void)wait_until_cancelled(&doomed); });
    wait_until_entered(1);
    std::atomic<bool> other_took{false};
    std::thread other([&] {
        g_waits_entered.fetch_add(1);
        other_took = waitable.wait(kTakeTimeoutMs);
    });
    wait_until_entered(2);

    __atomic_store_n(&g_give_before_cancel, &waitable, __ATOMIC_SEQ_CST);
    if (c.ender == Ender::Terminate) {
        end_library_waiter(library_thread);
    } else {
        EXPECT_EQ(pthread_cancel(application_thread.native_handle()), 0);
        application_thread.join();
    }
    EXPECT_EQ(__atomic_load_n(&g_give_before_cancel, __ATOMIC_SEQ_CST), nullptr) << "no cancel went out";
    if (doomed.took) {
        // It was quicker than its cancel: the other one is still owed a unit.
        waitable.put_back();
        waitable.give();
    }
    other.join();
    EXPECT_TRUE(other_took) << c.call << ": the unit given as one of its two sleepers was cancelled "
                            << "never reached the other one";
    if (other_took)
        waitable.put_back();
    return other_took;
}

// After the cancels, one unit given from another thread is taken exactly
// once, and nothing more is there.
TEST_P(WaitCancelTest, LeavesTheObjectAsATimeOutWould)
{
    const CancelCase c = GetParam();
    VX_EXPECT_FINISHES_WITHIN(60, {
        OSThread_KeyCreate();
        Waitable *waitable = make_waitable(c.kind);
        // The cancel is not always quicker than the wake-up: a few rounds.
        bool passed_on = true;
        for (int round = 0; round < 3 && passed_on; ++round) {
            SCOPED_TRACE(round);
            passed_on = cancel_one_of_two_sleepers(c, *waitable);
        }
        // A stranded unit is still there: the rest would only repeat it.
        if (passed_on) {
            std::thread giver([&] { waitable->give(); });
            giver.join();
            EXPECT_TRUE(waitable->wait(kTakeTimeoutMs)) << c.call << ": the unit given after the cancels was lost";
            waitable->put_back();
            EXPECT_FALSE(waitable->wait(0)) << c.call << ": a unit appeared from nowhere";
        }
        delete waitable;
        (void)OSThread_KeyDestroy();
    });
}

const CancelCase kCancelCases[] = {
    {"SemaphoreUnlimitedTerminate", Kind::Semaphore, kForever, Ender::Terminate, "OSSemaphore_Get"},
    {"SemaphoreFiniteCancel", Kind::Semaphore, kLongTimeoutMs, Ender::PthreadCancel, "OSSemaphore_Get"},
    {"SemaphoreUnlimitedCancel", Kind::Semaphore, kForever, Ender::PthreadCancel, "OSSemaphore_Get"},
    {"EventFiniteTerminate", Kind::Event, kLongTimeoutMs, Ender::Terminate, "OSEvent_WaitFor"},
    {"EventUnlimitedCancel", Kind::Event, kForever, Ender::PthreadCancel, "OSEvent_WaitFor"},
    {"MsgQueueUnlimitedTerminate", Kind::MsgQueue, kForever, Ender::Terminate, "OSMsgQueue_Receive"},
    {"MsgQueueFiniteCancel", Kind::MsgQueue, kLongTimeoutMs, Ender::PthreadCancel, "OSMsgQueue_Receive"},
    {"MsgQueueRoomUnlimitedTerminate", Kind::MsgQueueRoom, kForever, Ender::Terminate, "OSMsgQueue_SendWithin"},
    {"MsgQueueRoomFiniteCancel", Kind::MsgQueueRoom, kLongTimeoutMs, Ender::PthreadCancel, "OSMsgQueue_SendWithin"},
    {"FreeRingFiniteTerminate", Kind::FreeRing, kLongTimeoutMs, Ender::Terminate, "OSConstQueue_GetElementFromEmptyQueue"},
    {"FreeRingUnlimitedCancel", Kind::FreeRing, kForever, Ender::PthreadCancel, "OSConstQueue_GetElementFromEmptyQueue"},
    {"FilledRingUnlimitedTerminate", Kind::FilledRing, kForever, Ender::Terminate, "OSConstQueue_GetElementFromFilledQueue"},
    {"FilledRingFiniteCancel", Kind::FilledRing, kLongTimeoutMs, Ender::PthreadCancel, "OSConstQueue_GetElementFromFilledQueue"},
};

INSTANTIATE_TEST_SUITE_P(Waits, WaitCancelTest, ::testing::ValuesIn(kCancelCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Two waiters and one unit: whichever the wake-up went to, cancelling it
// must not strand the unit beside the other.
TEST(WaitCancel, WakeUpMeantForACancelledWaiterPassesOn)
{
    VX_EXPECT_FINISHES_WITHIN(30, {
        for (int round = 0; round < 30; ++round) {
            SCOPED_TRACE(round);
            TOSHandle sem = nullptr;
            ASSERT_EQ(OSSemaphore_Initial(&sem, 0, 1), 0);
            std::atomic<int> taken{0};
            std::thread doomed([&] {
                if (OSSemaphore_Get(sem, kForever) == 0)
                    taken.fetch_add(1);
            });
            std::thread patient([&] {
                if (OSSemaphore_Get(sem, kForever) == 0)
                    taken.fetch_add(1);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            OSSemaphore_Post(sem);
            (void)pthread_cancel(doomed.native_handle());
            doomed.join();
            if (taken.load() == 1 && OSSemaphore_Get(sem, 0) != 0)
                OSSemaphore_Post(sem); // the doomed one had it: free the patient one
            patient.join();
            EXPECT_GE(taken.load(), 1);
            OSSemaphore_Release(&sem);
        }
    });
}

// A worker goes round every family's calls; it is held at hundreds of
// moments, and each time the main thread's calls with time-out 0 on the
// same objects must return, as they do only when the held worker holds none
// of the objects' locks. A lock left held shows as the bounded child's end.
// The event flags have a waiter that stays queued, for a flag nobody else
// sets, so that every call on them goes through their lock.
constexpr uint32_t kStandingFlag = 0x40000000u;

struct Objects {
    TOSHandle msg = nullptr, pool = nullptr, var = nullptr, sem = nullptr, event = nullptr, flags = nullptr;
    std::thread standing_waiter;
    Objects()
    {
        const TOSConstQueueParam pool_param{4, 32, 3, nullptr, 0};
        const TOSVarQueueParam var_param{4096, 8, 256, 2};
        EXPECT_EQ(OSMsgQueue_Initial(&msg, 8), 0);
        EXPECT_EQ(OSConstQueue_Initial(&pool, &pool_param), 0);
        EXPECT_EQ(OSVarQueue_Initial(&var, &var_param), 0);
        EXPECT_EQ(OSSemaphore_Initial(&sem, 0, 4), 0);
        EXPECT_EQ(OSEvent_Initial(&event, 0), 0);
        EXPECT_EQ(OSEventFlags_Initial(&flags), 0);
        standing_waiter = std::thread([this] {
            EXPECT_EQ(OSEventFlags_WaitFor(flags, kStandingFlag, 0, kForever, nullptr), 0);
        });
    }
    ~Objects()
    {
        (void)OSEventFlags_Set(flags, kStandingFlag);
        standing_waiter.join();
        OSEventFlags_Release(&flags);
        OSMsgQueue_Release(&msg);
        OSConstQueue_Release(&pool);
        OSVarQueue_Release(&var);
        OSSemaphore_Release(&sem);
        OSEvent_Release(&event);
    }
};

// Every call with time-out 0 or none: it returns whatever the other thread
// does, unless a lock is left held. Each is marked first, so that a time-out
// names the call that stuck.
void go_round_once(Objects &o, vxtest::Step &step)
{
    uint8_t message[16] = {1};
    step.mark("OSMsgQueue_Send of the message queue");
    (void)OSMsgQueue_Send(o.msg, message);
    step.mark("OSMsgQueue_SendUrgent of the message queue");
    (void)OSMsgQueue_SendUrgent(o.msg, message);
    step.mark("OSMsgQueue_Peek of the message queue");
    (void)OSMsgQueue_Peek(o.msg, message);
    step.mark("OSMsgQueue_Receive of the message queue");
    (void)OSMsgQueue_Receive(o.msg, message, 0);
    (void)OSMsgQueue_Receive(o.msg, message, 0);
    step.mark("OSConstQueue_GetElementFromEmptyQueue or PutElementToFilledQueue of the fixed-size queue");
    if (void *element = OSConstQueue_GetElementFromEmptyQueue(o.pool, 0))
        (void)OSConstQueue_PutElementToFilledQueue(o.pool, element);
    uint8_t copy[32];
    step.mark("OSConstQueue_PeekFilledElement of the fixed-size queue");
    (void)OSConstQueue_PeekFilledElement(o.pool, copy);
    step.mark("OSConstQueue_GetElementFromFilledQueue or PutElementToEmptyQueue of the fixed-size queue");
    if (void *element = OSConstQueue_GetElementFromFilledQueue(o.pool, 0))
        (void)OSConstQueue_PutElementToEmptyQueue(o.pool, element);
    step.mark("OSVarQueue_GetElementFromEmptyQueue or PutElementToFilledQueue of the variable-size queue");
    if (void *element = OSVarQueue_GetElementFromEmptyQueue(o.var, 40))
        (void)OSVarQueue_PutElementToFilledQueue(o.var, element);
    uint32_t size = 0;
    step.mark("OSVarQueue_GetElementFromFilledQueue or PutElementToEmptyQueue of the variable-size queue");
    if (void *element = OSVarQueue_GetElementFromFilledQueue(o.var, &size))
        (void)OSVarQueue_PutElementToEmptyQueue(o.var, element);
    step.mark("OSSemaphore_Post or Get of the semaphore");
    (void)OSSemaphore_Post(o.sem);
    (void)OSSemaphore_Get(o.sem, 0);
    step.mark("OSEvent_Set or WaitFor of the event");
    (void)OSEvent_Set(o.event);
    (void)OSEvent_WaitFor(o.event, 0);
    step.mark("OSEventFlags_Set, WaitFor or Clear of the event flags");
    (void)OSEventFlags_Set(o.flags, 0x3);
    (void)OSEventFlags_WaitFor(o.flags, 0x1, 0, 0, nullptr);
    (void)OSEventFlags_Clear(o.flags, 0x2);
    step.mark("OSTime_GetTimeZone");
    (void)OSTime_GetTimeZone();
    step.mark("its own code between rounds");
}

struct Worker {
    Objects *objects;
    vxtest::Step step{"the worker"};
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> rounds{0};
};

uint32_t go_round(void *pWorker)
{
    auto *worker = static_cast<Worker *>(pWorker);
    while (!worker->stop.load()) {
        go_round_once(*worker->objects, worker->step);
        worker->rounds.fetch_add(1);
    }
    return 0;
}

TEST(WaitSuspend, HeldWorkerHoldsNoObjectLock)
{
    if (vxtest::under_valgrind())
        GTEST_SKIP() << "valgrind runs one thread at a time: a busy worker's answers to its suspensions "
                        "then take longer than the case's time limit";
    VX_EXPECT_FINISHES_WITHIN(60, {
        OSThread_KeyCreate();
        Objects objects;
        Worker worker;
        worker.objects = &objects;
        vxtest::Step main_step{"the test's thread, the worker held"};
        vxtest::watch(main_step);
        vxtest::watch(worker.step);
        TOSThreadParam param{};
        param.dwStackSize = 256 * 1024;
        param.pArgument = &worker;
        param.dwPriority = 100;
        param.pfnEntry = go_round;
        TOSHandle thread = nullptr;
        ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
        ASSERT_EQ(OSThread_Start(thread), 0);
        std::mt19937 random(12345);
        // Fewer under ThreadSanitizer, which runs every thread slower.
        const int moments = vxtest::kThreadSanitizer ? 150 : 400;
        for (int moment = 0; moment < moments; ++moment) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            main_step.mark("OSThread_Suspend of the worker");
            ASSERT_EQ(OSThread_Suspend(thread), 0);
            // Held as soon as it lets go of whatever lock it had: give it
            // that moment, then use every object it uses.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            go_round_once(objects, main_step);
            main_step.mark("OSThread_Resume of the worker");
            ASSERT_EQ(OSThread_Resume(thread), 0);
        }
        main_step.mark("OSThread_WaitFor of the worker told to stop");
        worker.stop = true;
        uint32_t code = 1;
        EXPECT_EQ(OSThread_WaitFor(thread, kForever, &code), 0);
        EXPECT_EQ(code, 0u);
        EXPECT_GT(worker.rounds.load(), 0u);
        OSThread_Release(&thread);
        (void)OSThread_KeyDestroy();
    });
}

// ---- spinning ------------------------------------------------------------

// A partner that answers once the spinner has looked `polls` times (never,
// with kNever), counting every look.
constexpr uint32_t kNever = UINT32_MAX;

struct Partner {
    uint32_t polls;
    uint32_t looks = 0;
    bool answered() { return looks++ >= polls; }
    bool spin() { return vantrix::spin_until([this] { return answered(); }); }
};

cpu_set_t cpus_of_process()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    return allowed;
}

bool pin_to_current_cpu()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

// A real-time deployment pins each thread to a processor of its own: the
// partner runs on another, so the pinned thread still spins.
TEST(WaitSpin, ThreadPinnedToOneOfSeveralCpusSpins)
{
    cpu_set_t allowed = cpus_of_process();
    if (CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "the process may use one processor only";
    std::thread pinned([] {
        ASSERT_TRUE(pin_to_current_cpu());
        EXPECT_TRUE(vantrix::spinning_pays());
        Partner partner{3};
        EXPECT_TRUE(partner.spin());
        EXPECT_EQ(partner.looks, 4u);
    });
    pinned.join();
}

// A taker whose last waking giver ran on the taker's own processor sleeps
// at once: its spin would only keep that giver from running.
TEST(WaitSpin, TakerSleepsAtOnceWhereItsGiverRanOnItsProcessor)
{
    if (!vantrix::spinning_pays() || vantrix::current_cpu() == vantrix::kUnknownCpu)
        GTEST_SKIP() << "no spinning here, or no processor number without a system call";
    std::thread pinned([] {
        ASSERT_TRUE(pin_to_current_cpu());
        std::atomic<uint32_t> count{0}, waiting{0};
        const vantrix::Takers takers{&count, &waiting};
        std::atomic<int32_t> &hint = vantrix::waker_cpu_of(&count);
        hint.store(0);
        EXPECT_TRUE(vantrix::giver_may_run_meanwhile(takers)) << "no giver has woken a taker yet";
        waiting.store(1);
        vantrix::wake_a_taker(takers);
        EXPECT_EQ(hint.load(), sched_getcpu() + 1);
        EXPECT_FALSE(vantrix::giver_may_run_meanwhile(takers)) << "the giver ran here";
        hint.store(sched_getcpu() + 2);
        EXPECT_TRUE(vantrix::giver_may_run_meanwhile(takers)) << "the giver ran elsewhere";
    });
    pinned.join();
}

// A process started on one processor never spins, whatever its threads'
// masks say later: its child is re-executed under a one-processor mask, so
// the library is loaded under it.
void never_spins_on_one_cpu()
{
    cpu_set_t allowed = cpus_of_process();
    EXPECT_EQ(CPU_COUNT(&allowed), 1);
    EXPECT_FALSE(vantrix::spinning_pays());
    std::thread unpinned([] {
        Partner partner{0};
        EXPECT_FALSE(partner.spin());
        EXPECT_EQ(partner.looks, 0u) << "looked at the word while it should sleep";
    });
    unpinned.join();
}

TEST(WaitSpin, ProcessStartedOnOneCpuNeverSpins)
{
    const cpu_set_t allowed = cpus_of_process();
    ASSERT_TRUE(pin_to_current_cpu());
    VX_EXPECT_FINISHES_WITHIN(20, never_spins_on_one_cpu());
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
}

// What a thread's spins met before, and the partner it meets next: the spin
// must catch the partner within `waits` waits, however long the phase before.
struct SpinPhaseCase {
    const char *name;
    uint32_t earlier_polls; // kNever: the partner never answered
    int earlier_waits;
    uint32_t next_polls;    // in eighths of the spin's bound
    int waits;
};

std::ostream &operator<<(std::ostream &out, const SpinPhaseCase &c)
{
    return out << c.name;
}

const SpinPhaseCase kSpinPhaseCases[] = {
    {"quick partner, first wait of a thread", 0, 0, 0, 1},
    {"quick partner after a slow phase", kNever, 200, 0, 1},
    {"partner near the bound after a slow phase", kNever, 200, 7, 1},
    {"partner near the bound after a quick phase", 0, 1000, 6, 6},
    {"partner half the bound after a quick phase", 0, 1000, 4, 4},
    {"quick partner after a phase near the bound", 7, 1000, 0, 1},
};

class SpinPhaseTest : public ::testing::TestWithParam<SpinPhaseCase> {};

TEST_P(SpinPhaseTest, CatchesTheNextPartnerWithinAFewWaits)
{
    if (!vantrix::spinning_pays())
        GTEST_SKIP() << "the process may use one processor only";
    const SpinPhaseCase &c = GetParam();
    const uint32_t bound = vantrix::spin_policy.limit;
    std::thread fresh([&] {
        const uint32_t earlier = c.earlier_polls == kNever ? kNever : c.earlier_polls * bound / 8;
        for (int i = 0; i < c.earlier_waits; ++i) {
            Partner partner{earlier};
            (void)partner.spin();
            ASSERT_LE(partner.looks, bound) << "a spin outran its bound";
        }
        int waits = 1;
        for (;; ++waits) {
            Partner partner{c.next_polls * bound / 8};
            if (partner.spin())
                break;
            ASSERT_LT(waits, 100) << "the spin never caught the partner again";
        }
        EXPECT_LE(waits, c.waits);
    });
    fresh.join();
}

INSTANTIATE_TEST_SUITE_P(AfterEachPhase, SpinPhaseTest, ::testing::ValuesIn(kSpinPhaseCases));

} // namespace
