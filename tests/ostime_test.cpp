#include <vantrix.h>

#include "fault_malloc.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

// The test binary's own clock calls, which the library's calls bind to: the
// machine's clock is never set. settimeofday records what it was asked and
// moves a virtual clock that gettimeofday reads; only a child that has given
// up the privilege to set the clock forwards to the C library.
//
// Every target is built with a 64-bit time_t (the top-level CMakeLists.txt);
// on a 32-bit core the C library's headers bind these definitions to its
// time64 names (__gettimeofday64, __settimeofday64, __clock_settime64).
static_assert(sizeof(time_t) == 8, "a 64-bit time_t on every target (-D_TIME_BITS=64 on 32-bit ones)");

namespace fakeclock {

std::atomic<int64_t> offset_us{0};       // virtual clock minus the real one
std::atomic<long> fixed_usec{-1};        // >= 0: the microseconds gettimeofday reports
std::atomic<bool> forward_to_real{false};
std::atomic<int> set_calls{0};
std::atomic<int> forwarded_calls{0};
std::atomic<int> clock_settime_calls{0};
std::atomic<int64_t> asked_sec{0};
std::atomic<long> asked_usec{0};
std::atomic<bool> asked_with_zone{false};

int64_t real_now_us()
{
    timespec now{};
    (void)clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void reset()
{
    offset_us = 0;
    fixed_usec = -1;
    forward_to_real = false;
    set_calls = 0;
    forwarded_calls = 0;
    clock_settime_calls = 0;
    asked_sec = 0;
    asked_usec = 0;
    asked_with_zone = false;
}

template <typename Fn>
Fn real_function(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// glibc on 32-bit cores with a 64-bit time_t exports the time64 entry under its own name.
constexpr const char *kRealSetTimeOfDay = sizeof(time_t) > sizeof(long) ? "__settimeofday64" : "settimeofday";
constexpr const char *kRealClockSetTime = sizeof(time_t) > sizeof(long) ? "__clock_settime64" : "clock_settime";

} // namespace fakeclock

extern "C" {

int gettimeofday(struct timeval *tv, void *tz) noexcept
{
    int64_t now = fakeclock::real_now_us() + fakeclock::offset_us.load();
    int64_t seconds = now / 1000000 - (now % 1000000 < 0 ? 1 : 0);
    tv->tv_sec = static_cast<time_t>(seconds);
    tv->tv_usec = static_cast<suseconds_t>(now - seconds * 1000000);
    long fixed = fakeclock::fixed_usec.load();
    if (fixed >= 0)
        tv->tv_usec = fixed;
    if (tz != nullptr)
        memset(tz, 0, sizeof(struct timezone));
    return 0;
}

int settimeofday(const struct timeval *tv, const struct timezone *tz) noexcept
{
    ++fakeclock::set_calls;
    fakeclock::asked_sec = tv->tv_sec;
    fakeclock::asked_usec = tv->tv_usec;
    fakeclock::asked_with_zone = tz != nullptr;
    if (fakeclock::forward_to_real) {
        using Fn = int (*)(const struct timeval *, const struct timezone *);
        auto real = fakeclock::real_function<Fn>(fakeclock::kRealSetTimeOfDay);
        if (real == nullptr)
            return 0;  // forwarded_calls stays 0: the child reports it
        ++fakeclock::forwarded_calls;
        return real(tv, tz);
    }
    int64_t asked = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec;
    fakeclock::offset_us = asked - fakeclock::real_now_us();
    return 0;
}

int clock_settime(clockid_t clock, const struct timespec *tp) noexcept
{
    ++fakeclock::clock_settime_calls;
    if (fakeclock::forward_to_real) {
        using Fn = int (*)(clockid_t, const struct timespec *);
        auto real = fakeclock::real_function<Fn>(fakeclock::kRealClockSetTime);
        if (real == nullptr)
            return 0;
        ++fakeclock::forwarded_calls;
        return real(clock, tp);
    }
    return 0;
}

} // extern "C"

#if __TIMESIZE == 32
// A 32-bit core also has the 32-bit entry points under the plain names. They
// stand in here as well and behave as the C library's do, failing with
// EOVERFLOW where the seconds do not fit 32 bits: a library still bound to
// them fails the cases after 2038 and never reaches the machine's clock.
namespace fakeclock {
struct timeval32 {
    int32_t tv_sec;
    int32_t tv_usec;
};
struct timespec32 {
    int32_t tv_sec;
    int32_t tv_nsec;
};
} // namespace fakeclock

extern "C" int vx_gettimeofday32(fakeclock::timeval32 *tv, void *tz) noexcept __asm__("gettimeofday");
extern "C" int vx_settimeofday32(const fakeclock::timeval32 *tv, const struct timezone *tz) noexcept
    __asm__("settimeofday");
extern "C" int vx_clock_settime32(clockid_t clock, const fakeclock::timespec32 *tp) noexcept
    __asm__("clock_settime");

int vx_gettimeofday32(fakeclock::timeval32 *tv, void *tz) noexcept
{
    timeval wide{};
    (void)gettimeofday(&wide, tz);
    if (wide.tv_sec != static_cast<int32_t>(wide.tv_sec)) {
        errno = EOVERFLOW;
        return -1;
    }
    tv->tv_sec = static_cast<int32_t>(wide.tv_sec);
    tv->tv_usec = static_cast<int32_t>(wide.tv_usec);
    return 0;
}

int vx_settimeofday32(const fakeclock::timeval32 *tv, const struct timezone *tz) noexcept
{
    timeval wide{};
    wide.tv_sec = tv->tv_sec;
    wide.tv_usec = tv->tv_usec;
    return settimeofday(&wide, tz);
}

int vx_clock_settime32(clockid_t clock, const fakeclock::timespec32 *tp) noexcept
{
    timespec wide{};
    wide.tv_sec = tp->tv_sec;
    wide.tv_nsec = tp->tv_nsec;
    return clock_settime(clock, &wide);
}
#endif

std::ostream &operator<<(std::ostream &os, const TOSDateTime &dt)
{
    return os << dt.wYear << '-' << dt.wMonth << '-' << dt.wMonthDay << " (" << dt.wWeekDay << ") "
              << dt.wHour << ':' << dt.wMinute << ':' << dt.wSecond;
}

namespace {

constexpr uint32_t kLastSignedTimer = 0x7FFFFFFF;     // 2038-01-19 03:14:07
constexpr uint32_t kLastSettableTimer = 4291747199;  // 2105-12-31 23:59:59

TOSDateTime date(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                 uint16_t second, uint16_t weekday = 0)
{
    return TOSDateTime{year, month, day, weekday, hour, minute, second};
}

bool same_fields(const TOSDateTime &a, const TOSDateTime &b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wMonthDay == b.wMonthDay &&
           a.wWeekDay == b.wWeekDay && a.wHour == b.wHour && a.wMinute == b.wMinute &&
           a.wSecond == b.wSecond;
}

// The oracle: days since 1970 to a proleptic Gregorian date by 400-year eras
// with years starting in March, in 64-bit arithmetic. It shares nothing with
// the library's tables, and unlike gmtime_r it follows the whole unsigned
// timer on a target whose time_t is 32 bits wide.
TOSDateTime civil_from_timer(int64_t timer)
{
    const int64_t days = timer / 86400, seconds = timer % 86400;
    const int64_t z = days + 719468;
    const int64_t era = z / 146097, day_of_era = z % 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    return date(static_cast<uint16_t>(year_of_era + era * 400 + (month <= 2)), static_cast<uint16_t>(month),
                static_cast<uint16_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1),
                static_cast<uint16_t>(seconds / 3600), static_cast<uint16_t>(seconds / 60 % 60),
                static_cast<uint16_t>(seconds % 60), static_cast<uint16_t>((days + 4) % 7));
}

int64_t utc_of(int year, int month, int day, int hour, int minute, int second)
{
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<int64_t>(timegm(&fields));
}

::testing::AssertionResult matches_civil(uint32_t value)
{
    const TOSDateTime expected = civil_from_timer(value);
    TOSDateTime got{};
    OSTime_TimerToDateTime(value, &got);
    if (same_fields(got, expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "timer " << value << ": got " << got << ", civil " << expected;
}

// ---- calendar conversion ----

TEST(TimeConversion, TimerToDateTimeMatchesTheCivilDateOverTheWholeUnsignedRange)
{
    constexpr uint32_t kLastDay = 0xFFFFFFFFu / 86400;  // 2106-02-07
    for (uint32_t day = 0; day <= kLastDay; ++day) {
        uint64_t start = uint64_t{day} * 86400;
        // Start, end, and one second spread over the day by a multiplicative step.
        const uint32_t seconds[] = {0, (day * 7919u + 3607u) % 86400u, 86399};
        for (uint32_t second : seconds) {
            uint64_t value = start + second;
            if (value > 0xFFFFFFFFu)
                continue;
            ASSERT_TRUE(matches_civil(static_cast<uint32_t>(value)));
            if (value <= kLastSettableTimer) {
                TOSDateTime record{};
                OSTime_TimerToDateTime(static_cast<uint32_t>(value), &record);
                ASSERT_EQ(OSTime_DateTimeToTimer(&record), value) << record;
            }
        }
    }
    for (uint32_t value : {kLastSignedTimer, kLastSignedTimer + 1, kLastSettableTimer, kLastSettableTimer + 1,
                           0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(matches_civil(value));
    }
}

TEST(TimeConversion, TimerToDateTimeKnownDates)
{
    struct Case {
        uint32_t timer;
        TOSDateTime expected;
    };
    const Case cases[] = {
        {0, date(1970, 1, 1, 0, 0, 0, 4)},
        {951782400, date(2000, 2, 29, 0, 0, 0, 2)},
        {951868800, date(2000, 3, 1, 0, 0, 0, 3)},
        {1988150399, date(2032, 12, 31, 23, 59, 59, 5)},   // day 365 of a leap year
        {2112911999, date(2036, 12, 14, 23, 59, 59, 0)},
        {2112912000, date(2036, 12, 15, 0, 0, 0, 1)},
        {2145916800, date(2038, 1, 1, 0, 0, 0, 5)},
        {kLastSignedTimer, date(2038, 1, 19, 3, 14, 7, 2)},
        {kLastSignedTimer + 1, date(2038, 1, 19, 3, 14, 8, 2)},  // no clamp at 2^31
        {4107542399, date(2100, 2, 28, 23, 59, 59, 0)},
        {4107542400, date(2100, 3, 1, 0, 0, 0, 1)},             // 2100 is no leap year
        {kLastSettableTimer, date(2105, 12, 31, 23, 59, 59, 4)},
        {kLastSettableTimer + 1, date(2106, 1, 1, 0, 0, 0, 5)},
        {0xFFFFFFFF, date(2106, 2, 7, 6, 28, 15, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timer);
        TOSDateTime got{};
        OSTime_TimerToDateTime(c.timer, &got);
        EXPECT_TRUE(same_fields(got, c.expected)) << got;
    }
}

TEST(TimeConversion, DateTimeToTimerClampsTheYearAndCountsDaysOn)
{
    struct Case {
        const char *what;
        TOSDateTime record;
        int64_t expected;
        uint16_t stored_year;
    };
    const Case cases[] = {
        {"epoch", date(1970, 1, 1, 0, 0, 0), 0, 1970},
        {"1969 taken as 1970", date(1969, 7, 1, 12, 0, 0), utc_of(1970, 7, 1, 12, 0, 0), 1970},
        {"year 0 taken as 1970", date(0, 1, 2, 0, 0, 0), 86400, 1970},
        {"2036 as it is", date(2036, 6, 1, 0, 0, 0), 2095891200, 2036},
        {"2040 as it is", date(2040, 2, 29, 12, 0, 0), utc_of(2040, 2, 29, 12, 0, 0), 2040},
        {"last settable second", date(2105, 12, 31, 23, 59, 59), kLastSettableTimer, 2105},
        {"2106 taken as 2105", date(2106, 1, 1, 0, 0, 0), utc_of(2105, 1, 1, 0, 0, 0), 2105},
        {"year 65535 taken as 2105", date(65535, 12, 31, 23, 59, 59), kLastSettableTimer, 2105},
        {"31 February 2001 is 3 March", date(2001, 2, 31, 0, 0, 0), 983577600, 2001},
        {"30 February 2000 is 1 March", date(2000, 2, 30, 0, 0, 0), 951868800, 2000},
        {"29 February 2100 is 1 March", date(2100, 2, 29, 0, 0, 0), 4107542400, 2100},
        {"31 April is 1 May", date(2001, 4, 31, 6, 0, 0), utc_of(2001, 5, 1, 6, 0, 0), 2001},
        {"weekday not read", date(2006, 5, 4, 3, 2, 1, 6), utc_of(2006, 5, 4, 3, 2, 1), 2006},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TOSDateTime record = c.record;
        EXPECT_EQ(OSTime_DateTimeToTimer(&record), c.expected);
        EXPECT_EQ(record.wYear, c.stored_year);
        EXPECT_EQ(record.wMonth, c.record.wMonth);
        EXPECT_EQ(record.wMonthDay, c.record.wMonthDay);
    }
}

using TimeDeathTest = ::testing::Test;

TEST(TimeDeathTest, FieldOutOfRangeStopsWithItsAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr char kMonth[] = "pOSdt->wMonth >= 1 && pOSdt->wMonth <= 12";
    constexpr char kDay[] = "pOSdt->wMonthDay >= 1 && pOSdt->wMonthDay <= 31";
    struct Case {
        const char *what;
        void (*spoil)(TOSDateTime &);
        const char *expression;
    };
    const Case cases[] = {
        {"month 0", [](TOSDateTime &d) { d.wMonth = 0; }, kMonth},
        {"month 13", [](TOSDateTime &d) { d.wMonth = 13; }, kMonth},
        {"day 0", [](TOSDateTime &d) { d.wMonthDay = 0; }, kDay},
        {"day 32", [](TOSDateTime &d) { d.wMonthDay = 32; }, kDay},
        {"hour 24", [](TOSDateTime &d) { d.wHour = 24; }, "pOSdt->wHour <= 23"},
        {"minute 60", [](TOSDateTime &d) { d.wMinute = 60; }, "pOSdt->wMinute <= 59"},
        {"second 60", [](TOSDateTime &d) { d.wSecond = 60; }, "pOSdt->wSecond <= 59"},
        {"month checked first", [](TOSDateTime &d) { d.wSecond = 60; d.wMonth = 13; }, kMonth},
        {"year clamp does not excuse", [](TOSDateTime &d) { d.wYear = 2200; d.wHour = 24; }, "pOSdt->wHour <= 23"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TOSDateTime record = date(2006, 5, 4, 3, 2, 1);
        c.spoil(record);
        const std::string report = vxtest::assertion_report("ostime", "OSTime_DateTimeToTimer", c.expression);
        EXPECT_DEATH(OSTime_DateTimeToTimer(&record), report);
        EXPECT_DEATH(OSTime_SetDateTime(&record), report);
    }
}

// ---- clock and time zone ----

// Saves TZ and the fake clock, restores both afterwards.
class TimeZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        saved_tz_ = had_tz_ ? tz : "";
        fakeclock::reset();
    }
    void TearDown() override
    {
        // SetTimeZone makes the library look at TZ at its next call, so the
        // next case does not start on this one's cached offset.
        (void)OSTime_SetTimeZone(0);
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        fakeclock::reset();
    }
    static std::string tz_text()
    {
        const char *tz = getenv("TZ");
        return tz != nullptr ? tz : "(unset)";
    }

    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(TimeZoneTest, SetTimeZoneWritesTheZoneTextTheCLibraryHonours)
{
    struct Case {
        int32_t offset;
        const char *text;
    };
    const Case cases[] = {
        {28800, "CST-08"},        {19800, "CST-05:30"},       {20700, "CST-05:45"},
        {-18000, "CST+05"},       {-16200, "CST+04:30"},      {0, "CST-00"},
        {3661, "CST-01:01:01"},   {-30, "CST+00:00:30"},      {86400, "CST-24"},
        {89999, "CST-24:59:59"},  {-89999, "CST+24:59:59"},   {-86400, "CST+24"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(OSTime_SetTimeZone(c.offset), 0);
        EXPECT_EQ(tz_text(), c.text);
        EXPECT_EQ(OSTime_GetTimeZone(), c.offset);
    }
}

TEST_F(TimeZoneTest, SetTimeZoneRefusesOffsetsBeyondTwentyFourHoursAndKeepsTz)
{
    const int32_t refused[] = {INT32_MIN, INT32_MIN + 1, INT32_MAX, 90000, -90000, 360000, -360000};
    for (bool tz_set_before : {true, false}) {
        if (tz_set_before)
            ASSERT_EQ(OSTime_SetTimeZone(19800), 0);
        else
            ASSERT_EQ(unsetenv("TZ"), 0);
        std::string before = tz_text();
        for (int32_t offset : refused) {
            SCOPED_TRACE(offset);
            EXPECT_EQ(OSTime_SetTimeZone(offset), -1);
            EXPECT_EQ(tz_text(), before);
        }
    }
}

TEST_F(TimeZoneTest, GetTimerAndGetTimeZoneAgreeWithTimeAfterAZoneIsSet)
{
    for (int32_t offset : {28800, -18000, 19800, 0}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(OSTime_SetTimeZone(offset), 0);
        EXPECT_EQ(OSTime_GetTimeZone(), offset);

        // time() may trail gettimeofday by one coarse tick.
        int64_t before = static_cast<int64_t>(time(nullptr)) - 1;
        uint32_t timer = 0, fraction = 0xFFFFFFFF;
        OSTime_GetTimer(&timer, &fraction);
        TOSDateTime now{};
        OSTime_GetDateTime(&now);
        int64_t after = static_cast<int64_t>(time(nullptr)) + 1;

        int64_t utc = static_cast<int64_t>(timer) - offset;
        EXPECT_GE(utc, before);
        EXPECT_LE(utc, after);
        EXPECT_LE(fraction, 976u);
        int64_t record_utc = static_cast<int64_t>(OSTime_DateTimeToTimer(&now)) - offset;
        EXPECT_GE(record_utc, before);
        EXPECT_LE(record_utc, after);
        OSTime_GetTimer(nullptr, nullptr);
    }
}

// The local timer is the unsigned 32-bit count of local seconds (to 2106),
// and the record follows it, on a 32-bit core too.
TEST_F(TimeZoneTest, GetTimerAndGetDateTimeFollowTheClockPast2038)
{
    const int64_t instants[] = {utc_of(2040, 2, 29, 12, 0, 0), utc_of(2100, 2, 28, 23, 59, 30),
                                utc_of(2100, 3, 1, 0, 0, 0)};
    for (int64_t utc : instants) {
        ASSERT_GT(utc, int64_t{INT32_MAX});
        for (int32_t offset : {0, 28800, -18000}) {
            SCOPED_TRACE(::testing::Message() << civil_from_timer(utc) << " UTC, zone " << offset);
            ASSERT_EQ(OSTime_SetTimeZone(offset), 0);
            fakeclock::offset_us = utc * 1000000 - fakeclock::real_now_us();
            uint32_t timer = 0;
            OSTime_GetTimer(&timer, nullptr);
            EXPECT_GE(int64_t{timer}, utc + offset);
            EXPECT_LE(int64_t{timer}, utc + offset + 1);
            TOSDateTime now{};
            OSTime_GetDateTime(&now);
            const int64_t record_timer = OSTime_DateTimeToTimer(&now);
            EXPECT_GE(record_timer, utc + offset) << now;
            EXPECT_LE(record_timer, utc + offset + 1) << now;
            EXPECT_TRUE(same_fields(now, civil_from_timer(record_timer))) << now;
        }
    }
}

// A board without a battery-backed clock boots at the epoch: at 05:34 UTC
// on 1970-01-01 a zone 9:30 or 12 hours west lies before local 1970, which
// reads as the calendar's first instant (timer 0, fraction 0) instead of a
// wrapped value in 2106; a zone east, or one that puts local time at 1970
// exactly, reads as it is.
TEST_F(TimeZoneTest, LocalTimeBefore1970ReadsAsTheFirstSecond)
{
    constexpr int64_t kBootUtc = 20040;  // 1970-01-01 05:34:00 UTC
    struct Case {
        int32_t offset;
        bool clamped;
        uint32_t timer;     // a second later at most, unless clamped
        uint32_t fraction;  // at 500000 us
        TOSDateTime local;
    };
    const Case cases[] = {
        {-43200, true, 0, 0, {1970, 1, 1, 4, 0, 0, 0}},
        {-34200, true, 0, 0, {1970, 1, 1, 4, 0, 0, 0}},
        {-20100, true, 0, 0, {1970, 1, 1, 4, 0, 0, 0}},
        {-20040, false, 0, 488, {1970, 1, 1, 4, 0, 0, 0}},
        {43200, false, 63240, 488, {1970, 1, 1, 4, 17, 34, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "zone " << c.offset);
        ASSERT_EQ(OSTime_SetTimeZone(c.offset), 0);
        fakeclock::fixed_usec = 500000;
        fakeclock::offset_us = kBootUtc * 1000000 - fakeclock::real_now_us();
        uint32_t timer = 0xFFFFFFFF, fraction = 0xFFFFFFFF;
        OSTime_GetTimer(&timer, &fraction);
        TOSDateTime now{};
        OSTime_GetDateTime(&now);
        EXPECT_EQ(fraction, c.fraction);
        if (c.clamped) {
            EXPECT_EQ(timer, 0u);
            EXPECT_TRUE(same_fields(now, c.local)) << now;
            continue;
        }
        EXPECT_GE(timer, c.timer);
        EXPECT_LE(timer, c.timer + 1);
        const uint32_t record_timer = OSTime_DateTimeToTimer(&now);
        EXPECT_TRUE(record_timer == c.timer ? same_fields(now, c.local) : record_timer == c.timer + 1) << now;
    }
}

TEST_F(TimeZoneTest, FractionCountsUnitsOf1024Microseconds)
{
    struct Case {
        long microseconds;
        uint32_t fraction;
    };
    const Case cases[] = {{0, 0}, {1023, 0}, {1024, 1}, {2048, 2}, {500000, 488}, {999999, 976}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.microseconds);
        fakeclock::fixed_usec = c.microseconds;
        uint32_t fraction = 0xFFFFFFFF;
        OSTime_GetTimer(nullptr, &fraction);
        EXPECT_EQ(fraction, c.fraction);
    }
}

TEST_F(TimeZoneTest, SetDateTimeAsksForUtcSecondsAndTheClockReadsThemBack)
{
    struct Case {
        const char *what;
        int32_t zone;
        TOSDateTime record;
        int64_t asked;
    };
    const Case cases[] = {
        {"east", 28800, date(2006, 5, 4, 3, 2, 1), utc_of(2006, 5, 4, 3, 2, 1) - 28800},
        {"west", -18000, date(2006, 5, 4, 3, 2, 1), utc_of(2006, 5, 4, 3, 2, 1) + 18000},
        {"half hour", 19800, date(2024, 2, 29, 23, 59, 59), utc_of(2024, 2, 29, 23, 59, 59) - 19800},
        {"local epoch east of UTC is before 1970 UTC", 28800, date(1970, 1, 1, 0, 0, 0), -28800},
        {"2036 as it is", 0, date(2036, 6, 1, 0, 0, 0), utc_of(2036, 6, 1, 0, 0, 0)},
        {"2040 as it is", 3600, date(2040, 6, 15, 12, 0, 0), utc_of(2040, 6, 15, 12, 0, 0) - 3600},
        {"29 February 2100 counts on to 1 March", 0, date(2100, 2, 29, 6, 0, 0), utc_of(2100, 3, 1, 6, 0, 0)},
        {"last settable second, west: past 2^32 UTC", -36000, date(2105, 12, 31, 23, 59, 59),
         int64_t{kLastSettableTimer} + 36000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fakeclock::reset();
        ASSERT_EQ(OSTime_SetTimeZone(c.zone), 0);
        TOSDateTime record = c.record;
        EXPECT_EQ(OSTime_SetDateTime(&record), 0);
        EXPECT_TRUE(same_fields(record, c.record)) << record;
        EXPECT_EQ(fakeclock::set_calls, 1);
        EXPECT_EQ(fakeclock::clock_settime_calls, 0);
        EXPECT_EQ(fakeclock::asked_sec, c.asked);
        EXPECT_EQ(fakeclock::asked_usec, 0);
        EXPECT_FALSE(fakeclock::asked_with_zone);

        uint32_t read_back = 0;
        OSTime_GetTimer(&read_back, nullptr);
        const int64_t set_timer = c.asked + c.zone;
        EXPECT_GE(int64_t{read_back}, set_timer);
        EXPECT_LE(int64_t{read_back}, set_timer + 1);
    }
}

TEST_F(TimeZoneTest, SetDateTimeRefusesYearsOutsideTheTimerAndTouchesNothing)
{
    const TOSDateTime refused[] = {
        date(1969, 12, 31, 23, 59, 59), date(0, 1, 1, 0, 0, 0), date(2106, 1, 1, 0, 0, 0),
        date(2106, 2, 7, 6, 28, 15), date(65535, 6, 15, 12, 0, 0),
    };
    for (int32_t zone : {0, 28800}) {
        for (const TOSDateTime &asked : refused) {
            SCOPED_TRACE(::testing::Message() << asked << " in zone " << zone);
            fakeclock::reset();
            ASSERT_EQ(OSTime_SetTimeZone(zone), 0);
            TOSDateTime record = asked;
            EXPECT_EQ(OSTime_SetDateTime(&record), -1);
            EXPECT_TRUE(same_fields(record, asked)) << record;
            EXPECT_EQ(fakeclock::set_calls, 0);
            EXPECT_EQ(fakeclock::clock_settime_calls, 0);
            EXPECT_EQ(fakeclock::offset_us, 0);
        }
    }
}

// In a child: give up CAP_SYS_TIME, make sure it is gone, then let the real
// settimeofday refuse. Exit codes: 0 refused as -1, 1 not refused, 2 the real
// call was not reached, 77 the privilege could not be dropped (nothing called).
int set_clock_without_privilege()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, caps) != 0)
        return 77;
    const uint32_t bit = CAP_TO_MASK(CAP_SYS_TIME);
    __user_cap_data_struct &word = caps[CAP_TO_INDEX(CAP_SYS_TIME)];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    if (syscall(SYS_capset, &header, caps) != 0)
        return 77;
    (void)prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);

    __user_cap_data_struct check[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, check) != 0 || (check[CAP_TO_INDEX(CAP_SYS_TIME)].effective & bit) != 0 ||
        (check[CAP_TO_INDEX(CAP_SYS_TIME)].permitted & bit) != 0)
        return 77;

    // The current local time: even a wrongly granted call would barely move the clock.
    TOSDateTime now{};
    OSTime_GetDateTime(&now);
    fakeclock::forward_to_real = true;
    int32_t result = OSTime_SetDateTime(&now);
    if (fakeclock::forwarded_calls != 1)
        return 2;
    return result == -1 ? 0 : 1;
}

TEST_F(TimeZoneTest, SetDateTimeWithoutThePrivilegeReturnsMinusOne)
{
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(10);
        _exit(set_clock_without_privilege());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "could not give up CAP_SYS_TIME in the child";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the C library's settimeofday was not reached";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "settimeofday without the privilege was not reported as -1";
}

// Both offsets are valid answers and glibc keeps old TZ strings alive, so
// outside ThreadSanitizer this passes even without the zone lock: its
// real check is the TSan build's.
TEST_F(TimeZoneTest, ZoneChangesFromOneThreadReadConsistentlyInAnother)
{
    const int rounds = vxtest::kThreadSanitizer ? 200 : 2000;
    std::atomic<bool> done{false};
    std::atomic<int> odd_offsets{0};
    ASSERT_EQ(OSTime_SetTimeZone(28800), 0);
    std::thread reader([&] {
        while (!done) {
            int32_t offset = OSTime_GetTimeZone();
            if (offset != 28800 && offset != -18000)
                ++odd_offsets;
            uint32_t timer = 0;
            OSTime_GetTimer(&timer, nullptr);
        }
    });
    int refused = 0;
    for (int i = 0; i < rounds; ++i)
        refused += OSTime_SetTimeZone(i % 2 == 0 ? -18000 : 28800) != 0;
    done = true;
    reader.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(odd_offsets, 0);
}

// ---- the cached standard offset ----

int64_t monotonic_ns()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The offset east of UTC that OSTime_GetTimer counts in now, read against
// the clock it reads (the fake clock runs on the real one here).
int64_t timer_offset()
{
    timeval before{};
    (void)gettimeofday(&before, nullptr);
    uint32_t timer = 0;
    OSTime_GetTimer(&timer, nullptr);
    return static_cast<int64_t>(static_cast<uint32_t>(timer - static_cast<uint32_t>(before.tv_sec)));
}

bool reads_offset(int32_t east)
{
    const int64_t seen = timer_offset();
    const int64_t east_wrapped = static_cast<uint32_t>(east);
    return (seen == east_wrapped || seen == east_wrapped + 1) && OSTime_GetTimeZone() == east;
}

// A change made at `changed_ns` (monotonic) outside the library: every call
// that starts a second or more after it must see it. Polls until one does.
::testing::AssertionResult seen_within_a_second(int32_t east, int64_t changed_ns)
{
    for (;;) {
        const int64_t started = monotonic_ns();
        if (reads_offset(east))
            return ::testing::AssertionSuccess();
        if (started - changed_ns >= 1000000000)
            return ::testing::AssertionFailure()
                   << "a call " << (started - changed_ns) / 1000000 << " ms after the change still reads "
                   << timer_offset() << " s, zone " << OSTime_GetTimeZone() << ", not " << east;
        usleep(20000);
    }
}

// A zone file of one fixed offset and no transitions (TZif version 1).
void write_zone_file(const std::string &path, int32_t east)
{
    auto be32 = [](std::string &out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>(v >> shift));
    };
    std::string data("TZif", 4);
    data.append(16, '\0');                                 // version 1, reserved
    for (uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u})        // ut, std, leap, time, type, chars
        be32(data, count);
    be32(data, static_cast<uint32_t>(east));
    data.push_back('\0');                                  // not daylight saving
    data.push_back('\0');                                  // designation at 0
    data.append("ZON", 4);
    std::ofstream(path, std::ios::binary) << data;
}

class ZoneFiles : public TimeZoneTest {
protected:
    void SetUp() override
    {
        TimeZoneTest::SetUp();
        char pattern[] = "/tmp/vantrix-zones-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        write_zone_file(first(), kFirstEast);
        write_zone_file(second(), kSecondEast);
    }
    void TearDown() override
    {
        (void)unlink(first().c_str());
        (void)unlink(second().c_str());
        (void)rmdir(dir_.c_str());
        TimeZoneTest::TearDown();
    }
    std::string first() const { return dir_ + "/first"; }
    std::string second() const { return dir_ + "/second"; }

    static constexpr int32_t kFirstEast = 12600;    // +03:30
    static constexpr int32_t kSecondEast = -34200;  // -09:30
    std::string dir_;
};

// The application's own setenv is seen within a second, whatever the zone
// was and becomes: a zone text, a zone file (with and without the colon),
// and TZ unset (the machine's default zone).
TEST_F(ZoneFiles, TzChangedByTheApplicationIsSeenWithinASecond)
{
    ASSERT_EQ(unsetenv("TZ"), 0);
    tzset();
    const int32_t default_east = static_cast<int32_t>(-timezone);
    struct Case {
        const char *what;
        std::string tz;  // empty: unset
        int32_t east;
    };
    const Case cases[] = {
        {"zone text", "CST+05", -18000},
        {"zone file", ":" + first(), kFirstEast},
        {"another zone file, no colon", second(), kSecondEast},
        {"unset", "", default_east},
        {"zone text after unset", "CST-08", 28800},
    };
    ASSERT_EQ(OSTime_SetTimeZone(20700), 0);
    ASSERT_TRUE(reads_offset(20700));
    int32_t before = 20700;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.east == before)
            continue;  // the machine's default zone happens to be the one before
        const int64_t changed = monotonic_ns();
        ASSERT_EQ(c.tz.empty() ? unsetenv("TZ") : setenv("TZ", c.tz.c_str(), 1), 0);
        EXPECT_TRUE(seen_within_a_second(c.east, changed));
        before = c.east;
    }
}

// In a child with a mount namespace of its own, so that the machine's
// /etc/localtime stays as it is: zone files mounted over it one after the
// other, with TZ unset. Exit codes: 0 each was seen within a second, 1 one
// was not, 77 no namespace or mount (nothing changed).
int follow_replaced_default_zone(const std::string &first, const std::string &second)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return 77;
    if (unsetenv("TZ") != 0)
        return 1;
    const std::pair<std::string, int32_t> files[] = {{first, 12600}, {second, -34200}};
    for (const auto &file : files) {
        const int64_t changed = monotonic_ns();
        if (mount(file.first.c_str(), "/etc/localtime", "none", MS_BIND, nullptr) != 0)
            return 77;
        const ::testing::AssertionResult seen = seen_within_a_second(file.second, changed);
        if (!seen) {
            fprintf(stderr, "%s: %s\n", file.first.c_str(), seen.message());
            return 1;
        }
    }
    return 0;
}

TEST_F(ZoneFiles, ReplacedDefaultZoneFileIsSeenWithinASecond)
{
#ifndef __GLIBC__
    GTEST_SKIP() << "only glibc's tzset rereads the default zone file once it has read it";
#endif
    // The library's look before the fork saw TZ set: the child's first look
    // with TZ unset reads the file whatever it was.
    ASSERT_EQ(OSTime_SetTimeZone(20700), 0);
    ASSERT_TRUE(reads_offset(20700));
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(20);
        _exit(follow_replaced_default_zone(first(), second()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace of its own for the child";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a replaced /etc/localtime was not seen within a second";
}

// After the first call, reading the clock and the zone allocates nothing,
// with TZ unset or set, also across the looks made once a second.
TEST_F(TimeZoneTest, ClockAndZoneReadsAllocateNothingAfterTheFirst)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    for (const char *tz : {static_cast<const char *>(nullptr), "CST-08"}) {
        SCOPED_TRACE(tz != nullptr ? tz : "TZ unset");
        ASSERT_EQ(OSTime_SetTimeZone(0), 0);
        ASSERT_EQ(tz != nullptr ? setenv("TZ", tz, 1) : unsetenv("TZ"), 0);
        TOSDateTime now{};
        OSTime_GetDateTime(&now);
        (void)OSTime_GetTimeZone();
        const int64_t until = monotonic_ns() + 1200000000;
        vxtest::fail_allocation_number(1);
        long calls = 0;
        while (monotonic_ns() < until) {
            uint32_t timer = 0, fraction = 0;
            OSTime_GetTimer(&timer, &fraction);
            OSTime_GetDateTime(&now);
            (void)OSTime_GetTimeZone();
            if (++calls % 64 == 0)
                usleep(1000);
        }
        const bool allocated = vxtest::allocation_failure_happened();
        vxtest::stop_failing_allocations();
        EXPECT_FALSE(allocated) << "over " << calls << " rounds of calls";
    }
}

} // namespace
