// Event flags against two flag groups written here: one on a mutex and a
// condition variable, as an application would write it by hand, and one
// with CMSIS-RTOS2's semantics (waiters queued in order, each Set serving
// them one after another, a clearing waiter's flags gone before the next is
// judged), on a mutex and a condition variable per waiter. A set and a wait
// for any, for all, on one thread; and a ping-pong between two threads
// pinned on two processors (one round trip per iteration).
#include "alloc_counter.h"
#include "bench_support.h"

#include <vantrix.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

bool satisfied(uint32_t flags, uint32_t wanted, bool all)
{
    return all ? (flags & wanted) == wanted : (flags & wanted) != 0;
}

struct LibraryFlags {
    TOSHandle handle = nullptr;
    LibraryFlags() { OSEventFlags_Initial(&handle); }
    ~LibraryFlags() { OSEventFlags_Release(&handle); }
    bool ok() const { return handle != nullptr; }
    void set(uint32_t flags) { OSEventFlags_Set(handle, flags); }
    uint32_t wait(uint32_t flags, bool all, bool poll)
    {
        uint32_t seen = 0;
        OSEventFlags_WaitFor(handle, flags, all ? VANTRIX_FLAGS_ALL : 0, poll ? 0 : kWaitForever, &seen);
        return seen;
    }
};

// By hand: every Set wakes every waiter, each looks at the flags again.
struct CondvarFlags {
    std::mutex lock;
    std::condition_variable changed;
    uint32_t flags = 0;
    bool ok() const { return true; }
    void set(uint32_t more)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            flags |= more;
        }
        changed.notify_all();
    }
    uint32_t wait(uint32_t wanted, bool all, bool poll)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (poll && !satisfied(flags, wanted, all))
            return 0;
        changed.wait(guard, [&] { return satisfied(flags, wanted, all); });
        const uint32_t seen = flags;
        flags &= ~wanted;
        return seen;
    }
};

// CMSIS-RTOS2's osEventFlagsSet/osEventFlagsWait: a Set walks the waiters
// in the order they came and serves each that the flags meet, clearing its
// flags before it judges the next.
struct CmsisFlags {
    struct Waiter {
        uint32_t wanted;
        bool all;
        bool served = false;
        uint32_t seen = 0;
        std::condition_variable wake;
        Waiter *next = nullptr;
    };
    std::mutex lock;
    uint32_t flags = 0;
    Waiter *first = nullptr;
    Waiter **last = &first;
    bool ok() const { return true; }
    void set(uint32_t more)
    {
        std::lock_guard<std::mutex> guard(lock);
        flags |= more;
        Waiter **link = &first;
        while (Waiter *waiter = *link) {
            if (satisfied(flags, waiter->wanted, waiter->all)) {
                waiter->seen = flags;
                flags &= ~waiter->wanted;
                waiter->served = true;
                *link = waiter->next;
                waiter->wake.notify_one();
            } else {
                link = &waiter->next;
            }
        }
        last = link;
    }
    uint32_t wait(uint32_t wanted, bool all, bool poll)
    {
        std::unique_lock<std::mutex> guard(lock);
        if (satisfied(flags, wanted, all)) {
            const uint32_t seen = flags;
            flags &= ~wanted;
            return seen;
        }
        if (poll)
            return 0;
        Waiter waiter;
        waiter.wanted = wanted;
        waiter.all = all;
        *last = &waiter;
        last = &waiter.next;
        waiter.wake.wait(guard, [&] { return waiter.served; });
        return waiter.seen;
    }
};

template <typename Flags, bool all>
void set_wait(benchmark::State &state)
{
    Flags flags;
    if (!flags.ok()) {
        state.SkipWithError("creation failed");
        return;
    }
    const uint32_t wanted = all ? 0x3u : 0x1u;
    const bench::AllocationCount allocations;
    bench::RowFacts facts;
    for (auto _ : state) {
        flags.set(wanted);
        benchmark::DoNotOptimize(flags.wait(wanted, all, true));
    }
    allocations.report(state);
    facts.report(state);
}

BENCHMARK_TEMPLATE(set_wait, LibraryFlags, false)->Name("FlagsSetWaitAny/library");
BENCHMARK_TEMPLATE(set_wait, CondvarFlags, false)->Name("FlagsSetWaitAny/condvar");
BENCHMARK_TEMPLATE(set_wait, CmsisFlags, false)->Name("FlagsSetWaitAny/cmsis");
BENCHMARK_TEMPLATE(set_wait, LibraryFlags, true)->Name("FlagsSetWaitAll/library");
BENCHMARK_TEMPLATE(set_wait, CondvarFlags, true)->Name("FlagsSetWaitAll/condvar");
BENCHMARK_TEMPLATE(set_wait, CmsisFlags, true)->Name("FlagsSetWaitAll/cmsis");

// Two flags of one group: ping from the measuring thread, pong from the
// echo thread, until the echo finds the stop flag after a ping.
template <typename Flags>
void ping_pong(benchmark::State &state)
{
    constexpr uint32_t kPing = 0x1, kPong = 0x2;
    Flags flags;
    if (!flags.ok()) {
        state.SkipWithError("creation failed");
        return;
    }
    bench::Watchdog watchdog("FlagsPingPong");
    std::atomic<bool> stop{false};
    bench::RowFacts facts;
    std::thread echo([&] {
        bench::pin_to_nth_cpu(1);
        facts.note();
        for (;;) {
            flags.wait(kPing, false, false);
            if (stop.load(std::memory_order_relaxed))
                return;
            flags.set(kPong);
        }
    });
    const bool pinned = bench::pin_to_nth_cpu(0);
    facts.note();
    const bench::AllocationCount allocations;
    for (auto _ : state) {
        flags.set(kPing);
        flags.wait(kPong, false, false);
    }
    allocations.report(state);
    facts.report(state);
    stop.store(true, std::memory_order_relaxed);
    flags.set(kPing);
    echo.join();
    bench::unpin();
    if (!pinned)
        state.SetLabel("one processor, unpinned");
}

BENCHMARK_TEMPLATE(ping_pong, LibraryFlags)->Name("FlagsPingPong/library")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, CondvarFlags)->Name("FlagsPingPong/condvar")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, CmsisFlags)->Name("FlagsPingPong/cmsis")->UseRealTime();

} // namespace

BENCHMARK_MAIN();
