// The library's calendar conversions against the C library's gmtime_r and
// timegm, over timer values spread across the whole convertible range.
#include <vantrix.h>

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kLastSettableTimer = 2082758399;  // 2035-12-31 23:59:59

// A fixed spread of values, so every run and every contender sees the same work.
std::vector<uint32_t> sample_timers()
{
    std::vector<uint32_t> timers(4096);
    uint32_t x = 2463534242u;
    for (uint32_t &t : timers) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        t = x % (kLastSettableTimer + 1);
    }
    return timers;
}

const std::vector<uint32_t> &timers()
{
    static const std::vector<uint32_t> values = sample_timers();
    return values;
}

void BM_OSTime_TimerToDateTime(benchmark::State &state)
{
    const auto &values = timers();
    size_t i = 0;
    TOSDateTime dt{};
    for (auto _ : state) {
        OSTime_TimerToDateTime(values[i++ & 4095], &dt);
        benchmark::DoNotOptimize(dt);
    }
}
BENCHMARK(BM_OSTime_TimerToDateTime);

void BM_gmtime_r(benchmark::State &state)
{
    const auto &values = timers();
    size_t i = 0;
    tm fields{};
    for (auto _ : state) {
        time_t t = values[i++ & 4095];
        benchmark::DoNotOptimize(gmtime_r(&t, &fields));
        benchmark::DoNotOptimize(fields);
    }
}
BENCHMARK(BM_gmtime_r);

void BM_OSTime_DateTimeToTimer(benchmark::State &state)
{
    std::vector<TOSDateTime> records(4096);
    for (size_t i = 0; i < records.size(); ++i)
        OSTime_TimerToDateTime(timers()[i], &records[i]);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(OSTime_DateTimeToTimer(&records[i++ & 4095]));
}
BENCHMARK(BM_OSTime_DateTimeToTimer);

void BM_timegm(benchmark::State &state)
{
    std::vector<tm> records(4096);
    for (size_t i = 0; i < records.size(); ++i) {
        time_t t = timers()[i];
        gmtime_r(&t, &records[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        // timegm normalises its argument, so hand it a fresh copy each time.
        tm fields = records[i++ & 4095];
        benchmark::DoNotOptimize(timegm(&fields));
    }
}
BENCHMARK(BM_timegm);

} // namespace

BENCHMARK_MAIN();
