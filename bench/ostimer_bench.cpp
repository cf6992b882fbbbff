// A periodic firing's lateness: from the moment on the grid of the start
// (start + k periods) to the first line of the callback, for a library
// timer, a timer_create timer notifying by SIGEV_THREAD, and a thread that
// loops on clock_nanosleep to absolute moments. All three run in the normal
// class. The moment a firing belongs to is the last grid point before it, so
// lateness is below one period by construction: a firing later than that
// shows as grid points without a firing (the "skipped" counter), and the
// max row reads against the 2 ms period.
#include "bench_support.h"

#include <vantrix.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

constexpr int64_t kPeriodNs = 2'000'000;
constexpr int kFirings = 500;

struct Lateness {
    int64_t start_ns = 0;
    std::vector<int64_t> samples;
    std::atomic<int> count{0};
    int64_t last_moment = 0; // grid index of the last firing
    int64_t skipped = 0;     // grid points without a firing
    Lateness() { samples.resize(kFirings); }
    // From the callback: true while more firings are wanted.
    bool note()
    {
        const int64_t since = bench::now_ns() - start_ns;
        const int i = count.load(std::memory_order_relaxed);
        if (i >= kFirings)
            return false;
        samples[i] = since % kPeriodNs;
        const int64_t moment = since / kPeriodNs;
        skipped += moment > last_moment + 1 ? moment - last_moment - 1 : 0;
        last_moment = moment;
        count.store(i + 1, std::memory_order_release);
        return i + 1 < kFirings;
    }
    bool done() const { return count.load(std::memory_order_acquire) >= kFirings; }
};

timespec timespec_of(int64_t ns)
{
    timespec at{};
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return at;
}

// steady_clock is CLOCK_MONOTONIC on Linux, the clock of all three.
void wait_until_done(const Lateness &lateness)
{
    while (!lateness.done())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void library_callback(void *argument)
{
    (void)static_cast<Lateness *>(argument)->note();
}

bool run_library(Lateness &lateness)
{
    TOSHandle timer = nullptr;
    if (OSTimer_Initial(&timer, library_callback, &lateness, 1) != 0)
        return false;
    lateness.start_ns = bench::now_ns();
    const bool started = OSTimer_Start(timer, static_cast<uint32_t>(kPeriodNs / 1'000'000)) == 0;
    if (started)
        wait_until_done(lateness);
    OSTimer_Release(&timer);
    return started;
}

void posix_notify(sigval value)
{
    (void)static_cast<Lateness *>(value.sival_ptr)->note();
}

bool run_timer_create(Lateness &lateness)
{
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = posix_notify;
    event.sigev_value.sival_ptr = &lateness;
    timer_t timer;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0)
        return false;
    lateness.start_ns = bench::now_ns();
    itimerspec schedule{};
    schedule.it_value = timespec_of(lateness.start_ns + kPeriodNs);
    schedule.it_interval = timespec_of(kPeriodNs);
    const bool started = timer_settime(timer, TIMER_ABSTIME, &schedule, nullptr) == 0;
    if (started)
        wait_until_done(lateness);
    timer_delete(timer);
    return started;
}

bool run_clock_nanosleep(Lateness &lateness)
{
    lateness.start_ns = bench::now_ns();
    std::thread sleeper([&] {
        for (int64_t moment = lateness.start_ns + kPeriodNs;; moment += kPeriodNs) {
            const timespec at = timespec_of(moment);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
            }
            if (!lateness.note())
                return;
        }
    });
    sleeper.join();
    return true;
}

int64_t percentile(const std::vector<int64_t> &sorted, double fraction)
{
    const size_t at = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

template <bool (*Run)(Lateness &)>
void firing_latency(benchmark::State &state)
{
    bench::Watchdog watchdog("FiringLatency");
    bench::RowFacts facts;
    facts.note();
    std::vector<int64_t> all;
    int64_t skipped = 0;
    for (auto _ : state) {
        Lateness lateness;
        if (!Run(lateness)) {
            state.SkipWithError("the timer could not be made or started");
            return;
        }
        all.insert(all.end(), lateness.samples.begin(), lateness.samples.end());
        skipped += lateness.skipped;
    }
    std::sort(all.begin(), all.end());
    state.counters["p50_ns"] = static_cast<double>(percentile(all, 0.50));
    state.counters["p99_ns"] = static_cast<double>(percentile(all, 0.99));
    state.counters["max_ns"] = static_cast<double>(all.back());
    state.counters["skipped"] = static_cast<double>(skipped);
    facts.report(state);
}

BENCHMARK_TEMPLATE(firing_latency, run_library)->Name("FiringLatency/library")->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(firing_latency, run_timer_create)
    ->Name("FiringLatency/timer_create")->Iterations(1)->UseRealTime();
BENCHMARK_TEMPLATE(firing_latency, run_clock_nanosleep)
    ->Name("FiringLatency/clock_nanosleep")->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
