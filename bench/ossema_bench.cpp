// Semaphores and events against glibc's sem_t: an uncontended post and take
// on one thread; a ping-pong between two threads pinned to processors of
// their own and unpinned, also right after a slow phase, against a sem_t
// pair and one that polls before it sleeps; the same with the whole process
// on one processor; the processor time of a wait that no spin can serve.
#include "alloc_counter.h"
#include "bench_support.h"

#include <vantrix.h>

#include <semaphore.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// The trivial spin a user would write: poll a hundred times, then sleep.
struct PollingPosixSemaphore : PosixSemaphore {
    static constexpr int kPolls = 100;
    void wait()
    {
        for (int poll = 0; poll < kPolls; ++poll)
            if (sem_trywait(&sem) == 0)
                return;
        PosixSemaphore::wait();
    }
};

// Where the two threads of a ping-pong run: each pinned to a processor of
// its own, as a real-time deployment places them, or wherever the scheduler
// puts them.
enum class Placement { pinned, unpinned };

void busy_for(int64_t ns)
{
    const int64_t end = bench::now_ns() + ns;
    while (bench::now_ns() < end) {
    }
}

int64_t thread_cpu_ns()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The partner of a ping-pong: a thread that answers every ping with a pong,
// after `answer_delay_ns` of busy work (0: at once), until it is destroyed.
// The calling thread is placed as the echo is (processor 0, the echo 1).
template <typename Signal>
class Echo {
public:
    Echo(Placement placement, bench::RowFacts &facts) : placement_(placement), facts_(facts) {}
    ~Echo() { stop(); }
    bool start()
    {
        if (!ping_.ok() || !pong_.ok())
            return false;
        thread_ = std::thread([this] { run(); });
        if (placement_ == Placement::pinned)
            (void)bench::pin_to_nth_cpu(0);
        facts_.note();
        return true;
    }
    void stop()
    {
        if (!thread_.joinable())
            return;
        stop_.store(true, std::memory_order_relaxed);
        ping_.post();
        thread_.join();
        bench::unpin();
    }
    void set_answer_delay(int64_t ns) { answer_delay_ns_.store(ns, std::memory_order_relaxed); }
    void ping() { ping_.post(); }
    void wait_for_pong() { pong_.wait(); }
    void round_trip()
    {
        ping();
        wait_for_pong();
    }

private:
    void run()
    {
        if (placement_ == Placement::pinned)
            (void)bench::pin_to_nth_cpu(1);
        facts_.note();
        for (;;) {
            ping_.wait();
            if (stop_.load(std::memory_order_relaxed))
                return;
            busy_for(answer_delay_ns_.load(std::memory_order_relaxed));
            pong_.post();
        }
    }

    Placement placement_;
    bench::RowFacts &facts_;
    Signal ping_, pong_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> answer_delay_ns_{0};
    std::thread thread_;
};

// One round trip per iteration; handover_ns is half of one, which for a
// sem_t pair is the latency of a sleep and a wake-up through the kernel.
template <typename Signal, Placement placement>
void ping_pong(benchmark::State &state)
{
    bench::Watchdog watchdog("PingPong");
    bench::RowFacts facts;
    Echo<Signal> echo(placement, facts);
    if (!echo.start()) {
        state.SkipWithError("creation failed");
        return;
    }
    const bench::AllocationCount allocations;
    const int64_t start = bench::now_ns();
    for (auto _ : state)
        echo.round_trip();
    const int64_t elapsed = bench::now_ns() - start;
    allocations.report(state);
    facts.report(state);
    state.counters["handover_ns"] = static_cast<double>(elapsed) / static_cast<double>(2 * state.iterations());
}

// A slow phase, then a quick partner: kSlowRoundTrips round trips in which
// each side answers only after kSlowAnswerNs (far longer than any spin,
// so every wait ends asleep), then kQuickRoundTrips at once, timed. A spin
// that learned from the slow phase not to spin would now pay a sleep per
// wait.
constexpr int kSlowRoundTrips = 200;
constexpr int64_t kSlowAnswerNs = 50000;
constexpr int kQuickRoundTrips = 50;

template <typename Signal, Placement placement>
void ping_pong_after_slow_phase(benchmark::State &state)
{
    bench::Watchdog watchdog("PingPongAfterSlowPhase");
    bench::RowFacts facts;
    Echo<Signal> echo(placement, facts);
    if (!echo.start()) {
        state.SkipWithError("creation failed");
        return;
    }
    int64_t quick_ns = 0;
    for (auto _ : state) {
        echo.set_answer_delay(kSlowAnswerNs);
        for (int i = 0; i < kSlowRoundTrips; ++i) {
            busy_for(kSlowAnswerNs);
            echo.round_trip();
        }
        echo.set_answer_delay(0);
        const int64_t start = bench::now_ns();
        for (int i = 0; i < kQuickRoundTrips; ++i)
            echo.round_trip();
        const int64_t elapsed = bench::now_ns() - start;
        quick_ns += elapsed;
        state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
    }
    facts.report(state);
    state.counters["round_trip_ns"] =
        static_cast<double>(quick_ns) / static_cast<double>(state.iterations() * kQuickRoundTrips);
}

// The processor time a waiter spends spinning when no partner answers
// within any spin (the echo answers after kLateAnswerNs): the processor time
// of the library's wait less that of a sem_t wait served the same way,
// taken in turns. The sem_t's is the processor time of a sleep and a
// wake-up; the ping-pong rows give their latency, half a sem_t round trip.
constexpr int64_t kLateAnswerNs = 100000;

template <typename Signal>
int64_t late_answer_cpu_ns(Echo<Signal> &echo)
{
    echo.ping();
    const int64_t before = thread_cpu_ns();
    echo.wait_for_pong();
    return thread_cpu_ns() - before;
}

void spin_before_sleep(benchmark::State &state)
{
    bench::Watchdog watchdog("SpinBeforeSleep");
    bench::RowFacts facts;
    Echo<LibrarySemaphore> library(Placement::pinned, facts);
    Echo<PosixSemaphore> posix(Placement::pinned, facts);
    if (!library.start() || !posix.start()) {
        state.SkipWithError("creation failed");
        return;
    }
    library.set_answer_delay(kLateAnswerNs);
    posix.set_answer_delay(kLateAnswerNs);
    int64_t library_ns = 0, posix_ns = 0;
    for (auto _ : state) {
        const int64_t spent = late_answer_cpu_ns(library);
        library_ns += spent;
        state.SetIterationTime(static_cast<double>(spent) * 1e-9);
        posix_ns += late_answer_cpu_ns(posix);
    }
    facts.report(state);
    const double waits = static_cast<double>(state.iterations());
    state.counters["spin_ns"] = static_cast<double>(library_ns - posix_ns) / waits;
    state.counters["sleep_cpu_ns"] = static_cast<double>(posix_ns) / waits;
}

BENCHMARK_TEMPLATE(ping_pong, LibrarySemaphore, Placement::pinned)->Name("PingPong/semaphore")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, LibraryEvent, Placement::pinned)->Name("PingPong/event")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, PosixSemaphore, Placement::pinned)->Name("PingPong/sem_t")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, PollingPosixSemaphore, Placement::pinned)
    ->Name("PingPong/sem_t_polling")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, LibrarySemaphore, Placement::unpinned)
    ->Name("PingPongUnpinned/semaphore")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, LibraryEvent, Placement::unpinned)->Name("PingPongUnpinned/event")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, PosixSemaphore, Placement::unpinned)->Name("PingPongUnpinned/sem_t")->UseRealTime();
BENCHMARK_TEMPLATE(ping_pong, PollingPosixSemaphore, Placement::unpinned)
    ->Name("PingPongUnpinned/sem_t_polling")->UseRealTime();

constexpr int kSlowPhaseRuns = 20;
BENCHMARK_TEMPLATE(ping_pong_after_slow_phase, LibrarySemaphore, Placement::pinned)
    ->Name("PingPongAfterSlowPhase/semaphore")->Iterations(kSlowPhaseRuns)->UseManualTime();
BENCHMARK_TEMPLATE(ping_pong_after_slow_phase, PosixSemaphore, Placement::pinned)
    ->Name("PingPongAfterSlowPhase/sem_t")->Iterations(kSlowPhaseRuns)->UseManualTime();
BENCHMARK_TEMPLATE(ping_pong_after_slow_phase, PollingPosixSemaphore, Placement::pinned)
    ->Name("PingPongAfterSlowPhase/sem_t_polling")->Iterations(kSlowPhaseRuns)->UseManualTime();
BENCHMARK_TEMPLATE(ping_pong_after_slow_phase, LibrarySemaphore, Placement::unpinned)
    ->Name("PingPongUnpinnedAfterSlowPhase/semaphore")->Iterations(kSlowPhaseRuns)->UseManualTime();
BENCHMARK_TEMPLATE(ping_pong_after_slow_phase, PosixSemaphore, Placement::unpinned)
    ->Name("PingPongUnpinnedAfterSlowPhase/sem_t")->Iterations(kSlowPhaseRuns)->UseManualTime();
BENCHMARK_TEMPLATE(ping_pong_after_slow_phase, PollingPosixSemaphore, Placement::unpinned)
    ->Name("PingPongUnpinnedAfterSlowPhase/sem_t_polling")->Iterations(kSlowPhaseRuns)->UseManualTime();

BENCHMARK(spin_before_sleep)->Name("SpinBeforeSleep/semaphore")->Iterations(2000)->UseManualTime();

// The whole process on one processor: whether to spin is settled as the
// library is loaded, so each contender runs in a child executed afresh under
// a one-processor mask, which prints its time, the threads it had and the
// processor it ran on.
constexpr char kOneCpuChild[] = "--one-cpu-ping-pong";
constexpr long kOneCpuRoundTrips = 100000;

template <typename Signal>
int one_cpu_child(long round_trips)
{
    bench::Watchdog watchdog("PingPongOneCpu");
    bench::RowFacts facts;
    Echo<Signal> echo(Placement::unpinned, facts);
    if (!echo.start())
        return 1;
    const int64_t start = bench::now_ns();
    for (long i = 0; i < round_trips; ++i)
        echo.round_trip();
    const int64_t elapsed = bench::now_ns() - start;
    std::printf("%lld %d %d\n", static_cast<long long>(elapsed), bench::thread_count(), sched_getcpu());
    return 0;
}

int run_one_cpu_child(const std::string &kind, long round_trips)
{
    if (kind == "semaphore")
        return one_cpu_child<LibrarySemaphore>(round_trips);
    if (kind == "event")
        return one_cpu_child<LibraryEvent>(round_trips);
    if (kind == "sem_t")
        return one_cpu_child<PosixSemaphore>(round_trips);
    return 2;
}

struct ChildAnswer {
    long long elapsed_ns = 0;
    int threads = 0;
    int cpu = -1;
};

// An empty string, or what went wrong.
std::string run_on_one_cpu(const char *kind, ChildAnswer *answer)
{
    char round_trips[32];
    std::snprintf(round_trips, sizeof round_trips, "%ld", kOneCpuRoundTrips);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(bench::allowed_cpus().empty() ? 0 : bench::allowed_cpus()[0], &one);
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        (void)dup2(out[1], STDOUT_FILENO);
        if (sched_setaffinity(0, sizeof one, &one) == 0)
            execl("/proc/self/exe", "/proc/self/exe", kOneCpuChild, kind, round_trips, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    (void)waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lld %d %d", &answer->elapsed_ns, &answer->threads, &answer->cpu) != 3)
        return "the one-processor child failed";
    return "";
}

void one_cpu_ping_pong(benchmark::State &state, const char *kind)
{
    ChildAnswer answer;
    for (auto _ : state) {
        const std::string error = run_on_one_cpu(kind, &answer);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(static_cast<double>(answer.elapsed_ns) * 1e-9);
    }
    state.counters["round_trip_ns"] = static_cast<double>(answer.elapsed_ns) / kOneCpuRoundTrips;
    state.counters["threads"] = answer.threads;
    state.counters["cpus"] = answer.cpu >= 0 && answer.cpu < 64 ? static_cast<double>(uint64_t{1} << answer.cpu) : 0;
}

BENCHMARK_CAPTURE(one_cpu_ping_pong, semaphore, "semaphore")
    ->Name("PingPongOneCpu/semaphore")->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(one_cpu_ping_pong, event, "event")->Name("PingPongOneCpu/event")->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(one_cpu_ping_pong, sem_t, "sem_t")->Name("PingPongOneCpu/sem_t")->Iterations(1)->UseManualTime();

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

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], kOneCpuChild) == 0)
        return run_one_cpu_child(argv[2], std::atol(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
