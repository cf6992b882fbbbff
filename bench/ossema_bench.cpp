// Semaphores and events against glibc's sem_t: an uncontended post and take
// on one thread, and a ping-pong between two threads pinned on two
// processors, then on one (one round trip per iteration).
#include "alloc_counter.h"
#include "bench_support.h"

#include <vantrix.h>

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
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
    bench::RowFacts facts;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OSSemaphore_Post(sem));
        benchmark::DoNotOptimize(OSSemaphore_Get(sem, 0));
    }
    allocations.report(state);
    facts.report(state);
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
    bench::RowFacts facts;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OSEvent_Set(event));
        benchmark::DoNotOptimize(OSEvent_WaitFor(event, 0));
    }
    allocations.report(state);
    facts.report(state);
    OSEvent_Release(&event);
}
BENCHMARK(BM_PostTake_event)->Name("PostTake/event");

void BM_PostTake_sem_t(benchmark::State &state)
{
    sem_t sem;
    sem_init(&sem, 0, 0);
    bench::RowFacts facts;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sem_post(&sem));
        benchmark::DoNotOptimize(sem_trywait(&sem));
    }
    facts.report(state);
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
    bench::RowFacts facts;
    std::thread echo([&] {
        bench::pin_to_nth_cpu(echo_cpu);
        facts.note();
        for (;;) {
            ping.wait();
            if (stop.load(std::memory_order_relaxed))
                return;
            pong.post();
        }
    });
    const bool pinned = bench::pin_to_nth_cpu(0);
    facts.note();
    const bench::AllocationCount allocations;
    for (auto _ : state) {
        ping.post();
        pong.wait();
    }
    allocations.report(state);
    facts.report(state);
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

// A SCHED_FIFO taker's wake-up latency: the time from the moment a post is
// made to the moment the sleeping taker runs again, over kWakeUps wake-ups,
// while every processor but the poster's runs a busy thread of normal
// priority (the taker's as well: it must preempt one to run). The poster
// waits until the taker is asleep again before it posts. Every busy loop is
// bounded by kLatencyLimitNs.
constexpr int kWakeUps = 100000;
constexpr int64_t kSettleNs = 100000;
constexpr int64_t kLatencyLimitNs = 120'000'000'000;

// Spins until `done()` or the deadline; false at the deadline.
template <typename Done>
bool spin_until(Done done, int64_t deadline_ns)
{
    for (unsigned round = 0;; ++round) {
        if (done())
            return true;
        if (round % 64 == 0 && bench::now_ns() > deadline_ns)
            return false;
    }
}

// Real-time priority for the calling thread; an empty string, or why not.
std::string become_real_time()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    return error == 0 ? std::string()
                      : std::string("no real-time scheduling here: SCHED_FIFO refused (") + std::strerror(error) + ")";
}

int64_t percentile(std::vector<int64_t> &sorted, double fraction)
{
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())))];
}

template <typename Signal>
void wake_latency(benchmark::State &state)
{
    const size_t cpus = bench::allowed_cpus().size();
    if (cpus < 2) {
        state.SkipWithError("one processor: the taker would wait for its own poster");
        return;
    }
    Signal signal;
    if (!signal.ok()) {
        state.SkipWithError("creation failed");
        return;
    }
    bench::Watchdog watchdog("WakeLatency");
    bench::RowFacts facts;
    const int64_t deadline = bench::now_ns() + kLatencyLimitNs;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (size_t cpu = 1; cpu < cpus; ++cpu)
        busy.emplace_back([&, cpu] {
            bench::pin_to_nth_cpu(cpu);
            facts.note();
            spin_until([&] { return stop.load(std::memory_order_relaxed); }, deadline);
        });
    std::vector<int64_t> latencies(kWakeUps);
    std::atomic<int> asleep_for{-1};
    std::atomic<int64_t> posted_at{0};
    std::string refusal;
    std::thread taker([&] {
        bench::pin_to_nth_cpu(1);
        refusal = become_real_time();
        facts.note();
        for (int i = 0; i < kWakeUps && refusal.empty(); ++i) {
            asleep_for.store(i, std::memory_order_release);
            signal.wait();
            latencies[i] = bench::now_ns() - posted_at.load(std::memory_order_acquire);
        }
        asleep_for.store(kWakeUps, std::memory_order_release);
    });
    bench::pin_to_nth_cpu(0);
    facts.note();
    bool in_time = true;
    for (auto _ : state) {
        for (int i = 0; i < kWakeUps && in_time; ++i) {
            in_time = spin_until([&] { return asleep_for.load(std::memory_order_acquire) >= i; }, deadline);
            if (!refusal.empty() || asleep_for.load(std::memory_order_acquire) == kWakeUps)
                break;
            // Longer than the taker's longest spin: it must be asleep.
            const int64_t settled = bench::now_ns() + kSettleNs;
            in_time = in_time && spin_until([&] { return bench::now_ns() >= settled; }, deadline);
            posted_at.store(bench::now_ns(), std::memory_order_release);
            signal.post();
        }
    }
    taker.join();
    stop.store(true, std::memory_order_relaxed);
    for (auto &thread : busy)
        thread.join();
    bench::unpin();
    if (!refusal.empty()) {
        state.SkipWithError(refusal.c_str());
        return;
    }
    if (!in_time) {
        state.SkipWithError("the taker stopped answering");
        return;
    }
    facts.report(state);
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_ns"] = static_cast<double>(percentile(latencies, 0.50));
    state.counters["p99_ns"] = static_cast<double>(percentile(latencies, 0.99));
    state.counters["max_ns"] = static_cast<double>(latencies.back());
    state.counters["wake_ups"] = kWakeUps;
}

BENCHMARK_TEMPLATE(wake_latency, LibrarySemaphore)->Name("WakeLatency/semaphore")->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(wake_latency, PosixSemaphore)->Name("WakeLatency/sem_t")->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
