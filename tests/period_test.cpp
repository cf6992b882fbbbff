// OSThread_SleepUntil with a previous wake ahead of the tick count: only
// the unsigned difference is known, and it reads as almost 2^32 ms, an
// overrun. Each call answers -1 at once and advances the wake by the
// period, further ahead; setting the wake back to the tick count, as after
// any -1, brings the loop back to its sleeps.
#include <vantrix.h>

#include "testing.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <chrono>
#include <ostream>
#include <string>

namespace {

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
