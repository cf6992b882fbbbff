// OSThread_SleepUntil decides on-time or overrun by the milliseconds since
// the previous wake, read once from the monotonic clock. Here the test
// binary's clock_gettime can hold that clock still at a chosen instant, so
// that a period ends exactly when the call looks: on time is no overrun.
//
// A previous wake ahead of the tick count: only the unsigned difference is
// known, and it reads as almost 2^32 ms, an overrun. Each call answers -1
// at once and advances the wake by the period, further ahead; setting the
// wake back to the tick count, as after any -1, brings the loop back to its
// sleeps.
#include <vantrix.h>

#include "testing.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace {

std::atomic<bool> g_frozen{false};
std::atomic<int64_t> g_frozen_ns{0};

} // namespace

// With a 64-bit time_t on a 32-bit target this defines the time64 entry,
// which the header's declaration names, as the library's call does.
extern "C" int clock_gettime(clockid_t clock, timespec *at) noexcept
{
    using Fn = int (*)(clockid_t, timespec *);
    static const Fn real = vxtest::next_time_definition<Fn>("clock_gettime", "__clock_gettime64");
    if (clock == CLOCK_MONOTONIC && g_frozen.load()) {
        const int64_t ns = g_frozen_ns.load();
        at->tv_sec = static_cast<time_t>(ns / 1000000000);
        at->tv_nsec = static_cast<long>(ns % 1000000000);
        return 0;
    }
    return real(clock, at);
}

namespace {

// Holds the monotonic clock at its present reading, rounded to the start
// of the millisecond plus a little, for the life of the object.
struct ClockHeldStill {
    ClockHeldStill()
    {
        timespec now{};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        g_frozen_ns = ns - ns % 1000000 + 250000;
        g_frozen = true;
    }
    ~ClockHeldStill() { g_frozen = false; }
};

struct PeriodCase {
    const char *name;
    uint32_t period;
    uint32_t elapsed;  // since the previous wake, when the call looks
    int32_t result;
    bool across_wrap = false;  // the period starts just below 2^32 on the tick count
};

std::ostream &operator<<(std::ostream &out, const PeriodCase &c)
{
    return out << c.name;
}

const PeriodCase kPeriodCases[] = {
    {"ExactlyOnePeriodIsOnTime", 10, 10, 0},
    {"OneMillisecondLateIsAnOverrun", 10, 11, -1},
    {"ManyPeriodsLateIsAnOverrun", 10, 35, -1},
    {"ZeroPeriodAtOnceIsOnTime", 0, 0, 0},
    {"ZeroPeriodLaterIsAnOverrun", 0, 1, -1},
    {"AMillisecondEarlySleepsAndIsOnTime", 10, 9, 0},
    {"ExactlyOnePeriodAcrossTheWrap", 10, 10, 0, true},
};

class PeriodOnTheEdge : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(PeriodOnTheEdge, OnTimeOrOverrunByTheElapsedMilliseconds)
{
    const PeriodCase &c = GetParam();
    const ClockHeldStill still;
    const uint32_t now = OSTime_GetTickCount();
    uint32_t wake = now - c.elapsed;
    if (c.across_wrap) {
        g_frozen_ns = g_frozen_ns.load() - int64_t{now} * 1000000 + int64_t{4} * 1000000;
        ASSERT_EQ(OSTime_GetTickCount(), 4u);
        wake = 4u - c.elapsed;
    }
    const uint32_t before = wake;
    EXPECT_EQ(OSThread_SleepUntil(&wake, c.period), c.result);
    EXPECT_EQ(wake, before + c.period);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeriodOnTheEdge, ::testing::ValuesIn(kPeriodCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A sleep would show: three of them are well over the bound.
constexpr uint32_t kPeriod = 1000;
constexpr double kAtOnceMs = 500;

struct AheadCase {
    const char *name;
    uint32_t ahead;  // ms between the tick count and the wake
};

std::ostream &operator<<(std::ostream &out, const AheadCase &c)
{
    return out << c.name;
}

// Far enough ahead that the tick count cannot pass it before the first call.
const AheadCase kAheadCases[] = {
    {"ByAQuarterOfAPeriod", kPeriod / 4},
    {"ByAMinute", 60000},
    {"ByHalfTheTickRange", 0x80000000u},
};

class ThreadSleepUntilAhead : public ::testing::TestWithParam<AheadCase> {};

TEST_P(ThreadSleepUntilAhead, AnswersMinusOneAtOnceUntilTheWakeIsSetBack)
{
    uint32_t wake = OSTime_GetTickCount() + GetParam().ahead;
    const uint32_t first = wake;
    const auto before = std::chrono::steady_clock::now();
    for (uint32_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(OSThread_SleepUntil(&wake, kPeriod), -1);
        EXPECT_EQ(wake, first + i * kPeriod);
    }
    EXPECT_LT(vxtest::elapsed_ms(before), kAtOnceMs) << "a call slept";

    wake = OSTime_GetTickCount();
    const uint32_t set_back = wake;
    EXPECT_EQ(OSThread_SleepUntil(&wake, 20), 0);
    EXPECT_EQ(wake, set_back + 20);
    EXPECT_GE(OSTime_GetTickCount() - set_back, 20u);
}

INSTANTIATE_TEST_SUITE_P(Wakes, ThreadSleepUntilAhead, ::testing::ValuesIn(kAheadCases),
                         [](const ::testing::TestParamInfo<AheadCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
