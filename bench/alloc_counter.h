// The process's allocation count, where the benchmarks are built with the
// counting allocator (not under the sanitizers).
#ifndef VANTRIX_BENCH_ALLOC_COUNTER_H
#define VANTRIX_BENCH_ALLOC_COUNTER_H

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

#if VANTRIX_BENCH_COUNT_ALLOCATIONS
uint64_t allocations_so_far();
#else
inline uint64_t allocations_so_far()
{
    return 0;
}
#endif

// Start before a library benchmark's timed loop, report right after it.
class AllocationCount {
public:
    AllocationCount() : start_(allocations_so_far()) {}
    void report(benchmark::State &state) const
    {
        if (VANTRIX_BENCH_COUNT_ALLOCATIONS)
            state.counters["allocations"] = static_cast<double>(allocations_so_far() - start_);
    }

private:
    uint64_t start_;
};

} // namespace bench

#endif
