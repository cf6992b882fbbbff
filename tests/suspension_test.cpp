// What a suspension that lands inside a library call does: it takes effect
// when the call returns or starts to wait. So a held thread keeps no lock of
// the library's or of the C library's (standard output's, the allocator's),
// a giver held at its return has woken its taker, and a taker held in its
// sleep passes on a wake-up it was given for a unit. Every case runs in a
// bounded child: a thread stranded by a held one fails it, never hangs it.
#include <vantrix.h>

#include "fault_malloc.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <random>
#include <string>
#include <thread>

namespace {

using vxtest::Clock;
using vxtest::kLongWait;
using std::chrono::milliseconds;

constexpr int kChildSeconds = 60;
// Long enough for any thread that is not stranded to finish its step.
constexpr milliseconds kStepBound{2000};
constexpr uint32_t kNoWaitMs = 0;

// While not 0, the library's start line stays inside standard output's lock
// this many microseconds: a window for a suspension to land in.
std::atomic<unsigned> g_slow_output_us{0};

} // namespace

extern "C" int puts(const char *text)
{
    using Puts = int (*)(const char *);
    static const Puts real = reinterpret_cast<Puts>(dlsym(RTLD_NEXT, "puts"));
    const unsigned us = g_slow_output_us.load();
    if (us == 0)
        return real(text);
    flockfile(stdout);
    usleep(us);
    const int rc = real(text);
    funlockfile(stdout);
    return rc;
}

namespace {

template <class Predicate>
bool becomes_true(Predicate predicate)
{
    return vxtest::becomes_true(predicate, kStepBound);
}

// Suspends, then runs `step` in a thread of its own (started beforehand: a
// thread's creation allocates) and says whether it finished within the
// bound; a step stranded by the held thread is let go by `resume`, so the
// child ends either way.
template <class Suspend, class Step, class Resume>
bool finishes_while_held(Suspend suspend, Step step, Resume resume)
{
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread helper([&] {
        while (!go.load())
            std::this_thread::sleep_for(milliseconds(1));
        step();
        done = true;
    });
    suspend();
    go = true;
    const bool in_time = becomes_true([&] { return done.load(); });
    resume();
    helper.join();
    return in_time;
}

// A library thread (only those can be suspended) running `body` until told
// to stop.
struct Looper {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds{0};
    void (*body)(Looper &) = nullptr;
    void *object = nullptr;
    TOSHandle thread = nullptr;

    static uint32_t run(void *pLooper)
    {
        auto *looper = static_cast<Looper *>(pLooper);
        while (!looper->stop.load()) {
            looper->body(*looper);
            looper->rounds.fetch_add(1);
        }
        return 0;
    }
    void start()
    {
        thread = vxtest::start_thread(run, this);
        ASSERT_NE(thread, nullptr);
    }
    void finish()
    {
        stop = true;
        EXPECT_EQ(OSThread_Resume(thread), 0);
        EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
        EXPECT_EQ(OSThread_Release(&thread), 0);
    }
};

const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new vxtest::ThreadKeyEnvironment);

int rounds_for_this_build(int native)
{
    return vxtest::kThreadSanitizer ? native / 4 : native;
}

// ---- givers: held at the return, the taker has been woken ---------------

// One giving call and the wait that takes what it gives. prepare() finds
// what give() gives (null: nothing yet); take() takes one unit and puts back
// whatever the giver needs to give again.
struct GiverCase {
    const char *name;
    TOSHandle (*make)();
    void *(*prepare)(TOSHandle);
    void (*give)(TOSHandle, void *what);
    bool (*take)(TOSHandle, uint32_t timeout);
    // A call that takes the object's lock and never waits (null: no lock),
    // run beside the giver so that its calls last long enough to be hit.
    void (*contend)(TOSHandle);
    void (*release)(TOSHandle *);
};

std::ostream &operator<<(std::ostream &out, const GiverCase &c)
{
    return out << c.name;
}

const uint8_t kMessage[16] = {1, 2, 3};

void *always(TOSHandle object)
{
    return object;
}

TOSHandle make_msg_queue()
{
    TOSHandle queue = nullptr;
    EXPECT_EQ(OSMsgQueue_Initial(&queue, 8), 0);
    return queue;
}

bool receive(TOSHandle queue, uint32_t timeout)
{
    uint8_t got[16];
    return OSMsgQueue_Receive(queue, got, timeout) == 0;
}

void peek(TOSHandle queue)
{
    uint8_t got[16];
    (void)OSMsgQueue_Peek(queue, got);
}

void release_msg_queue(TOSHandle *queue)
{
    EXPECT_EQ(OSMsgQueue_Release(queue), 0);
}

TOSHandle make_semaphore()
{
    TOSHandle sem = nullptr;
    EXPECT_EQ(OSSemaphore_Initial(&sem, 0, 1000000), 0);
    return sem;
}

TOSHandle make_event()
{
    TOSHandle event = nullptr;
    EXPECT_EQ(OSEvent_Initial(&event, 0), 0);
    return event;
}

// Two elements, both in the empty ring: the filled ring's taker waits.
TOSHandle make_pool()
{
    const TOSConstQueueParam param{2, 16, 2, nullptr, 0};
    TOSHandle pool = nullptr;
    EXPECT_EQ(OSConstQueue_Initial(&pool, &param), 0);
    return pool;
}

// Both elements in the filled ring: the empty ring's taker waits.
TOSHandle make_drained_pool()
{
    TOSHandle pool = make_pool();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(OSConstQueue_PutElementToFilledQueue(pool, OSConstQueue_GetElementFromEmptyQueue(pool, 0)), 0);
    return pool;
}

void release_pool(TOSHandle *pool)
{
    EXPECT_EQ(OSConstQueue_Release(pool), 0);
}

const GiverCase kGivers[] = {
    {"MsgQueue_Send", make_msg_queue, always, [](TOSHandle q, void *) { EXPECT_EQ(OSMsgQueue_Send(q, kMessage), 0); }, receive,
     peek, release_msg_queue},
    {"MsgQueue_SendUrgent", make_msg_queue, always,
     [](TOSHandle q, void *) { EXPECT_EQ(OSMsgQueue_SendUrgent(q, kMessage), 0); },
     receive, peek, release_msg_queue},
    {"Semaphore_Post", make_semaphore, always, [](TOSHandle s, void *) { EXPECT_EQ(OSSemaphore_Post(s), 0); },
     [](TOSHandle s, uint32_t timeout) { return OSSemaphore_Get(s, timeout) == 0; }, nullptr,
     [](TOSHandle *s) { EXPECT_EQ(OSSemaphore_Release(s), 0); }},
    {"Event_Set", make_event, always, [](TOSHandle e, void *) { EXPECT_EQ(OSEvent_Set(e), 0); },
     [](TOSHandle e, uint32_t timeout) { return OSEvent_WaitFor(e, timeout) == 0; }, nullptr,
     [](TOSHandle *e) { EXPECT_EQ(OSEvent_Release(e), 0); }},
    {"ConstQueue_PutElementToFilledQueue", make_pool,
     [](TOSHandle p) { return OSConstQueue_GetElementFromEmptyQueue(p, kNoWaitMs); },
     [](TOSHandle p, void *element) { EXPECT_EQ(OSConstQueue_PutElementToFilledQueue(p, element), 0); },
     [](TOSHandle p, uint32_t timeout) {
         void *element = OSConstQueue_GetElementFromFilledQueue(p, timeout);
         return element != nullptr && OSConstQueue_PutElementToEmptyQueue(p, element) == 0;
     },
     nullptr, release_pool},
    {"ConstQueue_PutElementToEmptyQueue", make_drained_pool,
     [](TOSHandle p) { return OSConstQueue_GetElementFromFilledQueue(p, kNoWaitMs); },
     [](TOSHandle p, void *element) { EXPECT_EQ(OSConstQueue_PutElementToEmptyQueue(p, element), 0); },
     [](TOSHandle p, uint32_t timeout) {
         void *element = OSConstQueue_GetElementFromEmptyQueue(p, timeout);
         return element != nullptr && OSConstQueue_PutElementToFilledQueue(p, element) == 0;
     },
     nullptr, release_pool},
};

// The giver gives one unit only once the taker has taken every earlier one,
// so the taker is asleep (or about to be) at each give and every give must
// wake it. Whenever the giver is held, the taker must catch up.
struct Exchange {
    const GiverCase *c = nullptr;
    TOSHandle object = nullptr;
    std::atomic<uint64_t> given{0};
    std::atomic<uint64_t> taken{0};
    std::atomic<bool> stop{false};
};

Exchange *g_exchange = nullptr;

void give_when_taken(Looper &)
{
    Exchange &x = *g_exchange;
    if (x.taken.load() != x.given.load()) {
        sched_yield();
        return;
    }
    void *what = x.c->prepare(x.object);
    if (what == nullptr)
        return;
    // Counted first: held at the give's return, the unit is already counted.
    x.given.fetch_add(1);
    x.c->give(x.object, what);
}

void held_giver_has_woken_its_taker(const GiverCase &c)
{
    Exchange x;
    x.c = &c;
    x.object = c.make();
    g_exchange = &x;
    std::thread taker([&] {
        while (!x.stop.load())
            if (c.take(x.object, kLongWait))
                x.taken.fetch_add(1);
    });
    std::thread contender;
    if (c.contend != nullptr)
        contender = std::thread([&] {
            while (!x.stop.load()) {
                c.contend(x.object);
                sched_yield(); // a window, not a starvation of the taker
            }
        });
    Looper giver;
    giver.body = give_when_taken;
    giver.start();
    ASSERT_TRUE(becomes_true([&] { return x.taken.load() > 10; }));
    std::mt19937 random(2024);
    const int rounds = rounds_for_this_build(300);
    int stranded = 0;
    for (int round = 0; round < rounds && stranded == 0; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        ASSERT_EQ(OSThread_Suspend(giver.thread), 0);
        // Held at the latest when its call returns: its count stands still.
        uint64_t held_at = 0;
        ASSERT_TRUE(becomes_true([&] {
            const uint64_t before = giver.rounds.load();
            std::this_thread::sleep_for(milliseconds(2));
            held_at = giver.rounds.load();
            return held_at == before;
        }));
        // Not caught up: either the giver was held in its own code before
        // the give, or the unit lies there beside a sleeping taker.
        if (!becomes_true([&] { return x.taken.load() == x.given.load(); }) && c.take(x.object, kNoWaitMs)) {
            ++stranded;
            x.taken.fetch_add(1);
        }
        ASSERT_EQ(OSThread_Resume(giver.thread), 0);
    }
    EXPECT_EQ(stranded, 0) << "the taker slept beside a unit while the giver was held";
    x.stop = true;
    giver.finish();
    if (void *what = c.prepare(x.object))
        c.give(x.object, what); // the taker's last wait ends
    taker.join();
    if (contender.joinable())
        contender.join();
    TOSHandle object = x.object;
    c.release(&object);
}

class SuspendedGiver : public ::testing::TestWithParam<GiverCase> {};

TEST_P(SuspendedGiver, HasWokenItsTakerBeforeItHolds)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, held_giver_has_woken_its_taker(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Givers, SuspendedGiver, ::testing::ValuesIn(kGivers),
                         [](const ::testing::TestParamInfo<GiverCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- the C library's locks: held only once the call has returned ---------

uint32_t return_at_once(void *)
{
    return 0;
}

TOSHandle g_started = nullptr;

void start_and_wait(Looper &)
{
    if (OSThread_Start(g_started) == 0)
        (void)OSThread_WaitFor(g_started, kLongWait, nullptr);
}

// Start writes its line to standard output, inside the stream's lock; a
// thread held there would block every other thread's output.
void held_starter_keeps_no_output_lock()
{
    ASSERT_NE(freopen("/dev/null", "w", stdout), nullptr);
    TOSThreadParam param{};
    param.pfnEntry = return_at_once;
    ASSERT_EQ(OSThread_Initial(&g_started, &param), 0);
    g_slow_output_us = 2000;
    Looper starter;
    starter.body = start_and_wait;
    starter.start();
    ASSERT_TRUE(becomes_true([&] { return starter.rounds.load() > 2; }));
    std::mt19937 random(7);
    const int rounds = rounds_for_this_build(40);
    int blocked = 0;
    for (int round = 0; round < rounds && blocked == 0; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        if (!finishes_while_held(
                [&] { EXPECT_EQ(OSThread_Suspend(starter.thread), 0); },
                [] {
                    (void)printf("another thread's line\n");
                    (void)fflush(stdout);
                },
                [&] { EXPECT_EQ(OSThread_Resume(starter.thread), 0); }))
            ++blocked;
    }
    EXPECT_EQ(blocked, 0) << "a thread held inside Start kept standard output's lock";
    g_slow_output_us = 0;
    starter.finish();
    EXPECT_EQ(OSThread_WaitFor(g_started, kLongWait, nullptr), 0);
    EXPECT_EQ(OSThread_Release(&g_started), 0);
}

TEST(SuspendedCall, InsideStartKeepsNoOutputLock)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, held_starter_keeps_no_output_lock());
}

// Creations and releases that allocate and free.
struct AllocatingCase {
    const char *name;
    void (*create_and_release)();
};

std::ostream &operator<<(std::ostream &out, const AllocatingCase &c)
{
    return out << c.name;
}

const AllocatingCase kAllocating[] = {
    {"Mem", [] {
         void *raw = nullptr, *aligned = nullptr;
         if (OSMem_Initial(&raw, &aligned, 64, 4) == 0)
             (void)OSMem_Release(&raw);
     }},
    {"Semaphore", [] {
         TOSHandle sem = nullptr;
         if (OSSemaphore_Initial(&sem, 0, 1) == 0)
             (void)OSSemaphore_Release(&sem);
     }},
    {"CriticalSection", [] {
         TOSHandle lock = nullptr;
         if (OSCriticalSection_Initial(&lock) == 0)
             (void)OSCriticalSection_Release(&lock);
     }},
    {"MsgQueue", [] {
         TOSHandle queue = nullptr;
         if (OSMsgQueue_Initial(&queue, 4) == 0)
             (void)OSMsgQueue_Release(&queue);
     }},
    {"ConstQueue", [] {
         const TOSConstQueueParam param{2, 16, 2, nullptr, 0};
         TOSHandle pool = nullptr;
         if (OSConstQueue_Initial(&pool, &param) == 0)
             (void)OSConstQueue_Release(&pool);
     }},
    {"VarQueue", [] {
         const TOSVarQueueParam param{256, 4, 16, 2};
         TOSHandle queue = nullptr;
         if (OSVarQueue_Initial(&queue, &param) == 0)
             (void)OSVarQueue_Release(&queue);
     }},
};

const AllocatingCase *g_allocating = nullptr;

void create_and_release(Looper &)
{
    g_allocating->create_and_release();
}

// With one arena, a thread held inside the allocator would keep its lock,
// and a controller that allocates before its Resume would never reach it.
void held_allocator_keeps_no_allocator_lock(const AllocatingCase &c)
{
    g_allocating = &c;
    Looper creator;
    creator.body = create_and_release;
    creator.start();
    vxtest::serialise_allocations(300);
    ASSERT_TRUE(becomes_true([&] { return creator.rounds.load() > 2; }));
    std::mt19937 random(11);
    const int rounds = rounds_for_this_build(40);
    int blocked = 0;
    for (int round = 0; round < rounds && blocked == 0; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
        if (!finishes_while_held([&] { EXPECT_EQ(OSThread_Suspend(creator.thread), 0); },
                                 [] {
                                     // volatile: the pair is not optimised away
                                     void *volatile block = malloc(32);
                                     free(block);
                                 },
                                 [&] { EXPECT_EQ(OSThread_Resume(creator.thread), 0); }))
            ++blocked;
    }
    vxtest::serialise_allocations(0);
    EXPECT_EQ(blocked, 0) << "a thread held inside " << c.name << " kept the allocator's lock";
    creator.finish();
}

class SuspendedAllocatingCall : public ::testing::TestWithParam<AllocatingCase> {};

TEST_P(SuspendedAllocatingCall, KeepsNoAllocatorLock)
{
    if (const char *reason = vxtest::allocation_failures_unavailable())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, held_allocator_keeps_no_allocator_lock(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Families, SuspendedAllocatingCall, ::testing::ValuesIn(kAllocating),
                         [](const ::testing::TestParamInfo<AllocatingCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- a taker held in its sleep ---------------------------------------------

struct Sleeper {
    TOSHandle sem = nullptr;
    std::atomic<int> taken{0};
    std::atomic<bool> waiting{false};
};

Sleeper *g_sleeper = nullptr;

uint32_t take_once(void *)
{
    g_sleeper->waiting = true;
    if (OSSemaphore_Get(g_sleeper->sem, kLongWait) == 0)
        g_sleeper->taken.fetch_add(1);
    return 0;
}

void pin_to_cpu(pthread_t thread, int cpu)
{
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    (void)pthread_setaffinity_np(thread, sizeof only, &only);
}

// The first sleeper is woken by a post and held before it can take: the
// poster runs first in first out on the sleeper's processor, so the sleeper
// gets there only after the suspension signal. It must pass the wake-up on
// to the second sleeper, or the unit waits beside it until the resume.
void held_taker_passes_its_wake_up_on()
{
    Sleeper sleeper;
    g_sleeper = &sleeper;
    ASSERT_EQ(OSSemaphore_Initial(&sleeper.sem, 0, 4), 0);
    TOSThreadParam param{};
    param.pfnEntry = take_once;
    TOSHandle first = nullptr;
    ASSERT_EQ(OSThread_Initial(&first, &param), 0);
    pin_to_cpu(pthread_self(), 0);
    ASSERT_EQ(OSThread_Start(first), 0);
    ASSERT_TRUE(becomes_true([&] { return sleeper.waiting.load(); }));
    std::this_thread::sleep_for(milliseconds(100)); // asleep in its Get
    std::atomic<int> second_taken{0};
    std::thread second([&] {
        if (OSSemaphore_Get(sleeper.sem, kLongWait) == 0)
            second_taken.fetch_add(1);
    });
    std::this_thread::sleep_for(milliseconds(100)); // asleep behind the first
    sched_param fifo{};
    fifo.sched_priority = 10;
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo), 0);
    ASSERT_EQ(OSSemaphore_Post(sleeper.sem), 0);
    ASSERT_EQ(OSThread_Suspend(first), 0);
    sched_param normal{};
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal), 0);
    // Whichever way it went, the unit is taken while the first is held.
    EXPECT_TRUE(becomes_true([&] { return sleeper.taken.load() + second_taken.load() == 1; }))
        << "the unit waited beside a sleeper while the taker woken for it was held";
    EXPECT_EQ(OSThread_Resume(first), 0);
    ASSERT_EQ(OSSemaphore_Post(sleeper.sem), 0); // whoever still waits
    second.join();
    EXPECT_EQ(OSThread_WaitFor(first, kLongWait, nullptr), 0);
    EXPECT_EQ(sleeper.taken.load() + second_taken.load(), 2);
    EXPECT_EQ(OSThread_Release(&first), 0);
    EXPECT_EQ(OSSemaphore_Release(&sleeper.sem), 0);
}

TEST(SuspendedTaker, PassesAWakeUpItWasGivenOnToAnotherSleeper)
{
    sched_param fifo{};
    fifo.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0)
        GTEST_SKIP() << "the scheduler refuses first in first out here: no way to hold the woken taker back";
    sched_param normal{};
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal), 0);
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, held_taker_passes_its_wake_up_on());
}

} // namespace
