// What every library wait promises whatever happens to the waiting thread:
// a cancelled wait leaves its object as a time-out would, and a thread held
// by Suspend never holds a library object's internal lock.
#include "vantrix.h"

#include "testing.h"

#include <gtest/gtest.h>

#include <pthread.h>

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
};

std::ostream &operator<<(std::ostream &out, const CancelCase &c)
{
    return out << c.name;
}

std::atomic<int> g_waits_entered{0};

uint32_t wait_until_cancelled(void *pWaitable)
{
    auto *waitable = static_cast<Waitable *>(pWaitable);
    g_waits_entered.fetch_add(1);
    (void)waitable->wait(kForever);
    return 1; // reached only if the wait ended without being cancelled
}

uint32_t wait_with_long_timeout(void *pWaitable)
{
    auto *waitable = static_cast<Waitable *>(pWaitable);
    g_waits_entered.fetch_add(1);
    (void)waitable->wait(kLongTimeoutMs);
    return 1;
}

void wait_until_blocked()
{
    while (g_waits_entered.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Entered the call; give it time to reach its sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void end_library_waiter(Waitable *waitable, uint32_t timeout)
{
    TOSThreadParam param{};
    param.dwStackSize = 256 * 1024;
    param.pArgument = waitable;
    param.dwPriority = 100;
    param.pfnEntry = timeout == kForever ? wait_until_cancelled : wait_with_long_timeout;
    TOSHandle thread = nullptr;
    ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    wait_until_blocked();
    EXPECT_EQ(OSThread_Terminate(thread), 0);
    EXPECT_EQ(OSThread_WaitFor(thread, kForever, nullptr), 0);
    OSThread_Release(&thread);
}

void end_application_waiter(Waitable *waitable, uint32_t timeout)
{
    std::thread waiter([&] {
        g_waits_entered.fetch_add(1);
        (void)waitable->wait(timeout);
        ADD_FAILURE() << "the wait ended without its cancel";
    });
    wait_until_blocked();
    ASSERT_EQ(pthread_cancel(waiter.native_handle()), 0);
    waiter.join();
}

class WaitCancelTest : public ::testing::TestWithParam<CancelCase> {};

// After the cancel, one unit given from another thread is taken exactly
// once, and nothing more is there.
TEST_P(WaitCancelTest, LeavesTheObjectAsATimeOutWould)
{
    const CancelCase c = GetParam();
    VX_EXPECT_FINISHES_WITHIN(20, {
        OSThread_KeyCreate();
        Waitable *waitable = make_waitable(c.kind);
        if (c.ender == Ender::Terminate)
            end_library_waiter(waitable, c.timeout);
        else
            end_application_waiter(waitable, c.timeout);
        std::thread giver([&] { waitable->give(); });
        giver.join();
        EXPECT_TRUE(waitable->wait(kTakeTimeoutMs)) << "the unit given after the cancel was lost";
        EXPECT_FALSE(waitable->wait(0)) << "a unit appeared from nowhere";
        delete waitable;
        (void)OSThread_KeyDestroy();
    });
}

const CancelCase kCancelCases[] = {
    {"SemaphoreUnlimitedTerminate", Kind::Semaphore, kForever, Ender::Terminate},
    {"SemaphoreFiniteCancel", Kind::Semaphore, kLongTimeoutMs, Ender::PthreadCancel},
    {"SemaphoreUnlimitedCancel", Kind::Semaphore, kForever, Ender::PthreadCancel},
    {"EventFiniteTerminate", Kind::Event, kLongTimeoutMs, Ender::Terminate},
    {"EventUnlimitedCancel", Kind::Event, kForever, Ender::PthreadCancel},
    {"MsgQueueUnlimitedTerminate", Kind::MsgQueue, kForever, Ender::Terminate},
    {"MsgQueueFiniteCancel", Kind::MsgQueue, kLongTimeoutMs, Ender::PthreadCancel},
    {"MsgQueueRoomUnlimitedTerminate", Kind::MsgQueueRoom, kForever, Ender::Terminate},
    {"MsgQueueRoomFiniteCancel", Kind::MsgQueueRoom, kLongTimeoutMs, Ender::PthreadCancel},
    {"FreeRingFiniteTerminate", Kind::FreeRing, kLongTimeoutMs, Ender::Terminate},
    {"FreeRingUnlimitedCancel", Kind::FreeRing, kForever, Ender::PthreadCancel},
    {"FilledRingUnlimitedTerminate", Kind::FilledRing, kForever, Ender::Terminate},
    {"FilledRingFiniteCancel", Kind::FilledRing, kLongTimeoutMs, Ender::PthreadCancel},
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
struct Objects {
    TOSHandle msg = nullptr, pool = nullptr, var = nullptr, sem = nullptr, event = nullptr;
    Objects()
    {
        const TOSConstQueueParam pool_param{4, 32, 3, nullptr, 0};
        const TOSVarQueueParam var_param{4096, 8, 256, 2};
        EXPECT_EQ(OSMsgQueue_Initial(&msg, 8), 0);
        EXPECT_EQ(OSConstQueue_Initial(&pool, &pool_param), 0);
        EXPECT_EQ(OSVarQueue_Initial(&var, &var_param), 0);
        EXPECT_EQ(OSSemaphore_Initial(&sem, 0, 4), 0);
        EXPECT_EQ(OSEvent_Initial(&event, 0), 0);
    }
    ~Objects()
    {
        OSMsgQueue_Release(&msg);
        OSConstQueue_Release(&pool);
        OSVarQueue_Release(&var);
        OSSemaphore_Release(&sem);
        OSEvent_Release(&event);
    }
};

// Every call with time-out 0 or none: it returns whatever the other thread
// does, unless a lock is left held.
void go_round_once(Objects &o)
{
    uint8_t message[16] = {1};
    (void)OSMsgQueue_Send(o.msg, message);
    (void)OSMsgQueue_SendUrgent(o.msg, message);
    (void)OSMsgQueue_Peek(o.msg, message);
    (void)OSMsgQueue_Receive(o.msg, message, 0);
    (void)OSMsgQueue_Receive(o.msg, message, 0);
    if (void *element = OSConstQueue_GetElementFromEmptyQueue(o.pool, 0))
        (void)OSConstQueue_PutElementToFilledQueue(o.pool, element);
    uint8_t copy[32];
    (void)OSConstQueue_PeekFilledElement(o.pool, copy);
    if (void *element = OSConstQueue_GetElementFromFilledQueue(o.pool, 0))
        (void)OSConstQueue_PutElementToEmptyQueue(o.pool, element);
    if (void *element = OSVarQueue_GetElementFromEmptyQueue(o.var, 40))
        (void)OSVarQueue_PutElementToFilledQueue(o.var, element);
    uint32_t size = 0;
    if (void *element = OSVarQueue_GetElementFromFilledQueue(o.var, &size))
        (void)OSVarQueue_PutElementToEmptyQueue(o.var, element);
    (void)OSSemaphore_Post(o.sem);
    (void)OSSemaphore_Get(o.sem, 0);
    (void)OSEvent_Set(o.event);
    (void)OSEvent_WaitFor(o.event, 0);
    (void)OSTime_GetTimeZone();
}

struct Worker {
    Objects *objects;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> rounds{0};
};

uint32_t go_round(void *pWorker)
{
    auto *worker = static_cast<Worker *>(pWorker);
    while (!worker->stop.load()) {
        go_round_once(*worker->objects);
        worker->rounds.fetch_add(1);
    }
    return 0;
}

TEST(WaitSuspend, HeldWorkerHoldsNoObjectLock)
{
    VX_EXPECT_FINISHES_WITHIN(60, {
        OSThread_KeyCreate();
        Objects objects;
        Worker worker;
        worker.objects = &objects;
        TOSThreadParam param{};
        param.dwStackSize = 256 * 1024;
        param.pArgument = &worker;
        param.dwPriority = 100;
        param.pfnEntry = go_round;
        TOSHandle thread = nullptr;
        ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
        ASSERT_EQ(OSThread_Start(thread), 0);
        std::mt19937 random(12345);
        const int moments = vxtest::kThreadSanitizer ? 150 : 400;
        for (int moment = 0; moment < moments; ++moment) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            ASSERT_EQ(OSThread_Suspend(thread), 0);
            // Held as soon as it lets go of whatever lock it had: give it
            // that moment, then use every object it uses.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            go_round_once(objects);
            ASSERT_EQ(OSThread_Resume(thread), 0);
        }
        worker.stop = true;
        uint32_t code = 1;
        EXPECT_EQ(OSThread_WaitFor(thread, kForever, &code), 0);
        EXPECT_EQ(code, 0u);
        EXPECT_GT(worker.rounds.load(), 0u);
        OSThread_Release(&thread);
        (void)OSThread_KeyDestroy();
    });
}

} // namespace
