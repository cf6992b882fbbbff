// An uncontended enter and leave of the critical section against the
// recursive pthread mutex a user would take instead.
#include "alloc_counter.h"
#include "bench_support.h"

#include <vantrix.h>

#include <pthread.h>

namespace {

// Each row creates one lock, times pairs of lock and unlock on it from the benchmark thread alone,
// and destroys it after the loop, so setup and teardown stay out of the timing. The two pthread
// rows share a helper and differ only in the protocol they pass to it.
void BM_EnterLeave_library(benchmark::State &state)
{
    TOSHandle lock = nullptr;
    if (OSCriticalSection_Initial(&lock) != 0) {
        state.SkipWithError("OSCriticalSection_Initial failed");
        return;
    }
    // Built after the lock exists, so that whatever creation allocates is left out; report() then
    // runs before the other counters and the release.
    const bench::AllocationCount allocations;
    bench::RowFacts facts;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OSCriticalSection_Enter(lock));
        benchmark::DoNotOptimize(OSCriticalSection_Leave(lock));
    }
    allocations.report(state);
    facts.report(state);
    OSCriticalSection_Release(&lock);
}
BENCHMARK(BM_EnterLeave_library)->Name("EnterLeave/library");

void enter_leave_recursive_mutex(benchmark::State &state, int protocol)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setprotocol(&attributes, protocol);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attributes);
    // The mutex keeps its own copy of the settings, so the attributes can go before it is first
    // locked.
    pthread_mutexattr_destroy(&attributes);
    bench::RowFacts facts;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pthread_mutex_lock(&mutex));
        benchmark::DoNotOptimize(pthread_mutex_unlock(&mutex));
    }
    facts.report(state);
    pthread_mutex_destroy(&mutex);
}

void BM_EnterLeave_pthread_recursive(benchmark::State &state)
{
    enter_leave_recursive_mutex(state, PTHREAD_PRIO_NONE);
}
BENCHMARK(BM_EnterLeave_pthread_recursive)->Name("EnterLeave/pthread_recursive");

// The same lock with priority inheritance, as real-time users configure it.
void BM_EnterLeave_pthread_recursive_pi(benchmark::State &state)
{
    enter_leave_recursive_mutex(state, PTHREAD_PRIO_INHERIT);
}
BENCHMARK(BM_EnterLeave_pthread_recursive_pi)->Name("EnterLeave/pthread_recursive_pi");

} // namespace

BENCHMARK_MAIN();
