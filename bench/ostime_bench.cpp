// The library's calendar conversions against the C library's gmtime_r and
// timegm and against the bare days-from-civil arithmetic, over timer values
// spread across the whole range that converts both ways (1970 to 2105); and
// the clock read, with TZ unset and set, against gettimeofday.
#include "alloc_counter.h"
#include "bench_support.h"

#include <vantrix.h>

#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The conversion rows all step through the same 4096 timer values, one per iteration, starting
// again after the last. The values are made once, and the records for the reverse direction are
// derived from them before timing begins. The days_from_civil rows run only if that arithmetic
// matches the library on every sample. The clock rows use no samples: the library's two hold a TZ
// setting for the length of the run, then put back the one they found.
constexpr uint32_t kLastSettableTimer = 4291747199;  // 2105-12-31 23:59:59
constexpr uint32_t kSecondsPerDay = 86400;
constexpr size_t kSamples = 4096;

// A fixed spread of values, so every run and every contender sees the same work.
std::vector<uint32_t> sample_timers()
{
    std::vector<uint32_t> timers(kSamples);
    uint32_t x = 2463534242u;
    for (uint32_t &t : timers) {
        // The xorshift state must start nonzero, since zero would stay zero and make every sample
        // the same. Only t is reduced to the range; x carries on unreduced, so the range does not
        // disturb the sequence.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        t = x % (uint64_t{kLastSettableTimer} + 1);
    }
    return timers;
}

const std::vector<uint32_t> &timers()
{
    // Built on the first call and then shared. Callers fetch it before their loops, so generation
    // is not timed.
    static const std::vector<uint32_t> values = sample_timers();
    return values;
}

// The reference peer: days since 1970 to a civil date and back in a few
// integer steps (a 400-year era of 146097 days, years starting in March).
void table_timer_to_date_time(uint32_t timer, TOSDateTime *dt)
{
    const uint32_t days = timer / kSecondsPerDay, seconds = timer % kSecondsPerDay;
    // Moves day 0 from 1970-01-01 to 0000-03-01, which puts the leap day at the end of a year.
    // Timer 0 gives z = 719468, era 4, day_of_era 135080, year_of_era 369 and day_of_year 306,
    // which comes out below as 1970-01-01.
    const uint32_t z = days + 719468;
    const uint32_t era = z / 146097, day_of_era = z % 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const uint32_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const uint32_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Counting from March, each five months span 153 days, so one division finds the month without
    // a table: day 306 gives 1532 / 153 = 10, which is January.
    const uint32_t shifted_month = (5 * day_of_year + 2) / 153;
    const uint32_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February close the March-based year, so their calendar year is one higher.
    dt->wYear = static_cast<uint16_t>(year_of_era + era * 400 + (month <= 2));
    dt->wMonth = static_cast<uint16_t>(month);
    dt->wMonthDay = static_cast<uint16_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    // 1970-01-01 was a Thursday, hence the 4 with Sunday as 0.
    dt->wWeekDay = static_cast<uint16_t>((days + 4) % 7);
    dt->wHour = static_cast<uint16_t>(seconds / 3600);
    dt->wMinute = static_cast<uint16_t>(seconds / 60 % 60);
    dt->wSecond = static_cast<uint16_t>(seconds % 60);
}

// The same steps backwards, without range checks: the fields must form a valid date from 1970 to
// 2105. An earlier date would wrap round in the unsigned subtraction of 719468, and a later one
// can overflow the 32-bit seconds.
uint32_t table_date_time_to_timer(const TOSDateTime *dt)
{
    const uint32_t year = dt->wYear - (dt->wMonth <= 2);
    const uint32_t era = year / 400, year_of_era = year % 400;
    const uint32_t day_of_year =
        (153 * (dt->wMonth > 2 ? dt->wMonth - 3 : dt->wMonth + 9) + 2) / 5 + dt->wMonthDay - 1;
    const uint32_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const uint32_t days = era * 146097 + day_of_era - 719468;
    return days * kSecondsPerDay + dt->wHour * 3600u + dt->wMinute * 60u + dt->wSecond;
}

bool same_date_time(const TOSDateTime &a, const TOSDateTime &b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wMonthDay == b.wMonthDay &&
           a.wWeekDay == b.wWeekDay && a.wHour == b.wHour && a.wMinute == b.wMinute &&
           a.wSecond == b.wSecond;
}

// A peer that computes something else measures nothing: check it first.
bool table_agrees_with_library()
{
    // Both directions are checked: the record must equal the library's, and the way back must
    // return the timer it came from.
    for (uint32_t t : timers()) {
        TOSDateTime library{}, table{};
        OSTime_TimerToDateTime(t, &library);
        table_timer_to_date_time(t, &table);
        if (!same_date_time(library, table) || table_date_time_to_timer(&table) != t)
            return false;
    }
    return true;
}

std::vector<TOSDateTime> sample_records()
{
    std::vector<TOSDateTime> records(kSamples);
    for (size_t i = 0; i < kSamples; ++i)
        OSTime_TimerToDateTime(timers()[i], &records[i]);
    return records;
}

void BM_TimerToDateTime_library(benchmark::State &state)
{
    const auto &values = timers();
    size_t i = 0;
    TOSDateTime dt{};
    const bench::AllocationCount allocations;
    bench::RowFacts facts;
    for (auto _ : state) {
        OSTime_TimerToDateTime(values[i++ % kSamples], &dt);
        benchmark::DoNotOptimize(dt);
    }
    allocations.report(state);
    facts.report(state);
}
BENCHMARK(BM_TimerToDateTime_library)->Name("TimerToDateTime/library");

void BM_TimerToDateTime_table(benchmark::State &state)
{
    if (!table_agrees_with_library()) {
        state.SkipWithError("the table algorithm disagrees with the library");
        return;
    }
    const auto &values = timers();
    size_t i = 0;
    TOSDateTime dt{};
    bench::RowFacts facts;
    for (auto _ : state) {
        table_timer_to_date_time(values[i++ % kSamples], &dt);
        // The arithmetic can be inlined here, so without this use of dt the compiler could drop
        // the work as dead.
        benchmark::DoNotOptimize(dt);
    }
    facts.report(state);
}
BENCHMARK(BM_TimerToDateTime_table)->Name("TimerToDateTime/days_from_civil");

void BM_TimerToDateTime_gmtime_r(benchmark::State &state)
{
    const auto &values = timers();
    size_t i = 0;
    tm fields{};
    bench::RowFacts facts;
    for (auto _ : state) {
        // About half the samples lie above 2147483647, so time_t must be wider than 32 bits for
        // them to stay positive.
        time_t t = values[i++ % kSamples];
        benchmark::DoNotOptimize(gmtime_r(&t, &fields));
        benchmark::DoNotOptimize(fields);
    }
    facts.report(state);
}
BENCHMARK(BM_TimerToDateTime_gmtime_r)->Name("TimerToDateTime/gmtime_r");

void BM_DateTimeToTimer_library(benchmark::State &state)
{
    // The library clamps years beyond 2105 in the record itself. The samples end in 2105, so that
    // never happens and repeated passes read the same years.
    std::vector<TOSDateTime> records = sample_records();
    size_t i = 0;
    const bench::AllocationCount allocations;
    bench::RowFacts facts;
    for (auto _ : state)
        benchmark::DoNotOptimize(OSTime_DateTimeToTimer(&records[i++ % kSamples]));
    allocations.report(state);
    facts.report(state);
}
BENCHMARK(BM_DateTimeToTimer_library)->Name("DateTimeToTimer/library");

void BM_DateTimeToTimer_table(benchmark::State &state)
{
    if (!table_agrees_with_library()) {
        state.SkipWithError("the table algorithm disagrees with the library");
        return;
    }
    const std::vector<TOSDateTime> records = sample_records();
    size_t i = 0;
    bench::RowFacts facts;
    for (auto _ : state)
        benchmark::DoNotOptimize(table_date_time_to_timer(&records[i++ % kSamples]));
    facts.report(state);
}
BENCHMARK(BM_DateTimeToTimer_table)->Name("DateTimeToTimer/days_from_civil");

void BM_DateTimeToTimer_timegm(benchmark::State &state)
{
    std::vector<tm> records(kSamples);
    for (size_t i = 0; i < kSamples; ++i) {
        time_t t = timers()[i];
        gmtime_r(&t, &records[i]);
    }
    size_t i = 0;
    bench::RowFacts facts;
    for (auto _ : state) {
        // timegm normalises its argument, so hand it a fresh copy each time.
        tm fields = records[i++ % kSamples];
        benchmark::DoNotOptimize(timegm(&fields));
    }
    facts.report(state);
}
BENCHMARK(BM_DateTimeToTimer_timegm)->Name("DateTimeToTimer/timegm");

// TZ as the benchmark found it is put back afterwards.
class ZoneSetting {
public:
    explicit ZoneSetting(const char *zone)
    {
        // The value is copied because setenv may invalidate the pointer from getenv. had_ tells an
        // unset TZ from one that is set but empty, so the destructor restores the right state.
        if (const char *found = getenv("TZ"))
            saved_ = found, had_ = true;
        if (zone)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        // Makes the C library take up the changed TZ now rather than at some later time call.
        tzset();
    }
    ~ZoneSetting()
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

void get_timer(benchmark::State &state, const char *zone)
{
    // SetTimeZone makes the library look at TZ at its next call, which is
    // the warm-up: the library would otherwise see the setting's change
    // within a second, inside the timed loop.
    (void)OSTime_SetTimeZone(0);
    // Must follow SetTimeZone, which changes TZ itself and would overwrite the zone under test. It
    // lives until the function returns, so the whole loop runs under this zone.
    ZoneSetting setting(zone);
    uint32_t timer = 0, fraction = 0;
    OSTime_GetTimer(&timer, &fraction);
    const bench::AllocationCount allocations;
    bench::RowFacts facts;
    for (auto _ : state) {
        OSTime_GetTimer(&timer, &fraction);
        benchmark::DoNotOptimize(timer);
        benchmark::DoNotOptimize(fraction);
    }
    allocations.report(state);
    facts.report(state);
}

void BM_GetTimer_library_tz_unset(benchmark::State &state)
{
    get_timer(state, nullptr);
}
BENCHMARK(BM_GetTimer_library_tz_unset)->Name("GetTimer/library_tz_unset");

void BM_GetTimer_library_tz_set(benchmark::State &state)
{
    // POSIX zone strings count westward, so -08 means eight hours east of UTC; no summer time is
    // given.
    get_timer(state, "CST-08");
}
BENCHMARK(BM_GetTimer_library_tz_set)->Name("GetTimer/library_tz_set");

void BM_GetTimer_gettimeofday(benchmark::State &state)
{
    timeval now{};
    bench::RowFacts facts;
    for (auto _ : state) {
        // gettimeofday returns UTC with no zone work, so this row shows the cost of the bare clock
        // read.
        benchmark::DoNotOptimize(gettimeofday(&now, nullptr));
        benchmark::DoNotOptimize(now);
    }
    facts.report(state);
}
BENCHMARK(BM_GetTimer_gettimeofday)->Name("GetTimer/gettimeofday");

} // namespace

BENCHMARK_MAIN();
