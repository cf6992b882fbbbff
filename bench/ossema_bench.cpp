// Semaphores and events against glibc's sem_t: an uncontended post and take
// on one thread, and a ping-pong between two threads pinned on two
// processors, then on one (one round trip per iteration).
#include "alloc_counter.h"
#include "bench_support.h"

#include <vantrix.h>

#include <semaphore.h>

#include <atomic>
#include <thread>

namespace {

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

void BM_PostTake_semaphore(benchmark::State &state)
{
    TOSHandle sem = nullptr;
    if (OSSemaphore_Initial(&sem, 0, 1) != 0) {
        state.SkipWithError("OSSemaphore_Initial failed");
        return;
    }
    const bench::AllocationCount allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OSSemaphore_Post(sem));
        benchmark::DoNotOptimize(OSSemaphore_Get(sem, 0));
    }
    allocations.report(state);
    OSSemaphore_Release(&sem);
}
BENCHMARK(BM_PostTake_semaphore)->Name("PostTake/semaphore");

void BM_PostTake_event(benchmark::State &state)
{
    TOSHandle event = nullptr;
    if (OSEvent_Initial(&event, 0) != 0) {
        state.SkipWithError("OSEvent_Initial failed");
        return;
    }
    const bench::AllocationCount allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OSEvent_Set(event));
        benchmark::DoNotOptimize(OSEvent_WaitFor(event, 0));
    }
    allocations.report(state);
    OSEvent_Release(&event);
}
BENCHMARK(BM_PostTake_event)->Name("PostTake/event");

void BM_PostTake_sem_t(benchmark::State &state)
{
    sem_t sem;
    sem_init(&sem, 0, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sem_post(&sem));
        benchmark::DoNotOptimize(sem_trywait(&sem));
    }
    sem_destroy(&sem);
}
BENCHMARK(BM_PostTake_sem_t)->Name("PostTake/sem_t");

// Where the two threads of a ping-pong run.
enum class Placement { two_cpus, one_cpu };

// A pair of signals in each direction; the echo thread answers every ping
// until it finds the stop flag after one.
template <typename Signal, Placement placement>
void ping_pong(benchmark::State &state)
{
    const size_t echo_cpu = placement == Placement::two_cpus ? 1 : 0;
    Signal ping, pong;
    if (!ping.ok() || !pong.ok()) {
        state.SkipWithError("creation failed");
        return;
    }
    bench::Watchdog watchdog("PingPong");
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        bench::pin_to_nth_cpu(echo_cpu);
        for (;;) {
            ping.wait();
            if (stop.load(std::memory_order_relaxed))
                return;
            pong.post();
        }
    });
    const bool pinned = bench::pin_to_nth_cpu(0);
    const bench::AllocationCount allocations;
    for (auto _ : state) {
        ping.post();
        pong.wait();
    }
    allocations.report(state);
    stop.store(true, std::memory_order_relaxed);
    ping.post();
    echo.join();
    bench::unpin();
    if (!pinned)
        state.SetLabel("one processor, unpinned");
}

struct LibrarySemaphore {
    TOSHandle handle = nullptr;
    LibrarySemaphore() { OSSemaphore_Initial(&handle, 0, 1); }
    ~LibrarySemaphore() { OSSemaphore_Release(&handle); }
    bool ok() const { return handle != nullptr; }
    void post() { OSSemaphore_Post(handle); }
    void wait() { OSSemaphore_Get(handle, kWaitForever); }
};

struct LibraryEvent {
    TOSHandle handle = nullptr;
    LibraryEvent() { OSEvent_Initial(&handle, 0); }
    ~LibraryEvent() { OSEvent_Release(&handle); }
    bool ok() const { return handle != nullptr; }
    void post() { OSEvent_Set(handle); }
    void wait() { OSEvent_WaitFor(handle, kWaitForever); }
};

struct PosixSemaphore {
    sem_t sem;
    bool created;
    PosixSemaphore() : created(sem_init(&sem, 0, 0) == 0) {}
    ~PosixSemaphore()
    {
        if (created)
            sem_destroy(&sem);
    }
    bool ok() const { return created; }
    void post() { sem_post(&sem); }
    void wait()
    {
        while (sem_wait(&sem) != 0) {
        }
    }
};

BENCHMARK_TEMPLATE(ping_pong, LibrarySemaphore, Placement::two_cpus)
    ->Name("PingPong/semaphore")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, LibraryEvent, Placement::two_cpus)
    ->Name("PingPong/event")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, PosixSemaphore, Placement::two_cpus)
    ->Name("PingPong/sem_t")->UseRealTime();
// Both threads on one processor: a spin before sleeping would only delay
// the thread it waits for.
BENCHMARK_TEMPLATE(ping_pong, LibrarySemaphore, Placement::one_cpu)
    ->Name("PingPongOneCpu/semaphore")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, LibraryEvent, Placement::one_cpu)
    ->Name("PingPongOneCpu/event")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, PosixSemaphore, Placement::one_cpu)
    ->Name("PingPongOneCpu/sem_t")->UseRealTime();

} // namespace

BENCHMARK_MAIN();
