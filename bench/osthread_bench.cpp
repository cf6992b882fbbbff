// Thread start and end against pthread_create and pthread_join: the time
// from the start call to the first line of the entry function, and from the
// entry function's return to the wait that sees the end. Each start prints
// the library's "Start thread!" line on standard output.
#include "bench_support.h"

#include <vantrix.h>

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <type_traits>

namespace {

constexpr uint32_t kWaitForEndMs = 5000;
constexpr int64_t kRestartLimitNs = 5'000'000'000;

struct Probe {
    // The end-to-wait rounds keep the thread alive a moment after it signals,
    // so that the wait is already under way when the thread ends.
    std::chrono::microseconds linger{0};
    std::atomic<int64_t> entered_ns{0};
    std::atomic<int64_t> returning_ns{0};
    sem_t entered;
    Probe() { sem_init(&entered, 0, 0); }
    ~Probe() { sem_destroy(&entered); }
    void wait_entered()
    {
        while (sem_wait(&entered) != 0) {
        }
    }
};

void run_probe(Probe &probe)
{
    probe.entered_ns.store(bench::now_ns());
    sem_post(&probe.entered);
    if (probe.linger.count() > 0)
        std::this_thread::sleep_for(probe.linger);
    probe.returning_ns.store(bench::now_ns());
}

uint32_t library_entry(void *argument)
{
    run_probe(*static_cast<Probe *>(argument));
    return 7;
}

void *pthread_entry(void *argument)
{
    run_probe(*static_cast<Probe *>(argument));
    return nullptr;
}

class LibraryThread {
public:
    explicit LibraryThread(Probe &probe)
    {
        const TOSThreadParam param{0, &probe, 0, 0, 0, library_entry};
        OSThread_Initial(&handle_, &param);
    }
    ~LibraryThread() { OSThread_Release(&handle_); }
    bool ok() const { return handle_ != nullptr; }

    // A record still running from the last round refuses the start; the
    // refused calls print nothing and are not timed. Returns the time of
    // the accepted call, or 0 when none was accepted.
    int64_t start()
    {
        const int64_t limit = bench::now_ns() + kRestartLimitNs;
        for (int64_t called = bench::now_ns(); called < limit; called = bench::now_ns()) {
            if (OSThread_Start(handle_) == 0)
                return called;
            sched_yield();
        }
        return 0;
    }
    bool wait_for_end()
    {
        uint32_t code = 0;
        return OSThread_WaitFor(handle_, kWaitForEndMs, &code) == 0 && code == 7;
    }

private:
    TOSHandle handle_ = nullptr;
};

class PosixThread {
public:
    explicit PosixThread(Probe &probe) : probe_(probe) {}
    bool ok() const { return true; }
    int64_t start()
    {
        const int64_t called = bench::now_ns();
        return pthread_create(&thread_, nullptr, pthread_entry, &probe_) == 0 ? called : 0;
    }
    bool wait_for_end() { return pthread_join(thread_, nullptr) == 0; }

private:
    Probe &probe_;
    pthread_t thread_{};
};

template <typename Thread>
void start_to_entry(benchmark::State &state)
{
    Probe probe;
    Thread thread(probe);
    if (!thread.ok()) {
        state.SkipWithError("OSThread_Initial failed");
        return;
    }
    bench::Watchdog watchdog("StartToEntry");
    bench::RowFacts facts;
    for (auto _ : state) {
        const int64_t called = thread.start();
        if (called == 0) {
            state.SkipWithError("the thread did not start");
            return;
        }
        probe.wait_entered();
        state.SetIterationTime(static_cast<double>(probe.entered_ns.load() - called) * 1e-9);
        if constexpr (std::is_same_v<Thread, PosixThread>)
            thread.wait_for_end();
    }
    facts.report(state);
}

template <typename Thread>
void end_to_wait(benchmark::State &state)
{
    Probe probe;
    probe.linger = std::chrono::milliseconds(2);
    Thread thread(probe);
    if (!thread.ok()) {
        state.SkipWithError("OSThread_Initial failed");
        return;
    }
    bench::Watchdog watchdog("EndToWait");
    bench::RowFacts facts;
    for (auto _ : state) {
        if (thread.start() == 0) {
            state.SkipWithError("the thread did not start");
            return;
        }
        probe.wait_entered();
        if (!thread.wait_for_end()) {
            state.SkipWithError("the end was not seen");
            return;
        }
        const int64_t seen = bench::now_ns();
        state.SetIterationTime(static_cast<double>(seen - probe.returning_ns.load()) * 1e-9);
    }
    facts.report(state);
}

BENCHMARK_TEMPLATE(start_to_entry, LibraryThread)->Name("StartToEntry/library")->UseManualTime();
BENCHMARK_TEMPLATE(start_to_entry, PosixThread)->Name("StartToEntry/pthread")->UseManualTime();
// Each round lingers 2 ms untimed: bound the rounds, not the timed total.
BENCHMARK_TEMPLATE(end_to_wait, LibraryThread)
    ->Name("EndToWait/library")->UseManualTime()->Iterations(50);
// Each round lingers 2 ms untimed: bound the rounds, not the timed total.
BENCHMARK_TEMPLATE(end_to_wait, PosixThread)
    ->Name("EndToWait/pthread")->UseManualTime()->Iterations(50);

} // namespace

int main(int argc, char **argv)
{
    OSThread_KeyCreate();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return OSThread_KeyDestroy() == 0 ? 0 : 1;
}
