/*
 * Calendar time, system clock and time zone. The conversions work from three
 * constant tables in 32-bit unsigned arithmetic, in constant time, and call no
 * calendar routine of the C library, so they give the same answer whatever
 * zone the process has; a timer value means whatever clock the caller counts
 * in. The clock operations count in local standard time: UTC seconds minus the
 * C library's `timezone`, which follows TZ after tzset.
 *
 * zone_lock serialises this library's own use of the C library's process-wide
 * zone state (setenv of TZ, tzset, the `timezone` variable), so two threads
 * calling in here never see it half-written. Calls the application makes
 * itself (setenv, localtime, ...) are outside it.
 *
 * The tick count is the monotonic clock in milliseconds, which no setting
 * of the system clock moves; the thread family's sleeps count on it.
 */
#include "osdeadline.h"
#include "osinternal.h"
#include "oslock.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

namespace {

constexpr char kModulePath[] = "src/ostime.cpp";

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kLastTimer = 0x7FFFFFFF;
constexpr uint32_t kFirstYear = 1970;
constexpr uint32_t kLastSettableYear = 2035;

/*
 * Years 1970 to 2038: enough for the year estimate of every day up to the
 * clamp (2038-01-19). In this range the leap years are exactly those
 * divisible by 4.
 */
constexpr uint32_t kYearCount = 69;

struct YearTables {
    uint8_t leap[kYearCount];
    uint32_t start[kYearCount];  // days from 1970-01-01 to 1 January of the year
};

constexpr YearTables make_year_tables()
{
    YearTables tables{};
    uint32_t days = 0;
    for (uint32_t i = 0; i < kYearCount; ++i) {
        tables.leap[i] = (kFirstYear + i) % 4 == 0 ? 1 : 0;
        tables.start[i] = days;
        days += 365u + tables.leap[i];
    }
    return tables;
}

constexpr YearTables kYears = make_year_tables();

static_assert(kYears.start[3] == 1096 && kYears.start[66] == 24106, "year starts 1973 and 2036");
static_assert(kYears.start[68] == 24837 && kYears.leap[68] == 0, "2038 starts on day 24837, no leap year");
static_assert(kLastTimer / kSecondsPerDay / 365 < kYearCount, "the year estimate stays inside the table");

/* Row f (0 normal, 1 leap) at 13 * f: days before each month, then the year's length. */
constexpr uint32_t kMonthStart[26] = {
    0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365,
    0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366,
};

/* Clock microseconds in units of 1024 us: 0 to 976. */
constexpr uint32_t fraction_of_second(uint32_t microseconds)
{
    return microseconds >> 10;
}

/* Free while all zero, so ready before any thread can reach it. */
vantrix::InheritingLock zone_lock{};

/* `timezone` (seconds west of UTC) after tzset has read the current TZ. */
long current_timezone()
{
    const int cancel_state = vantrix::enter_shielded(&zone_lock);
    tzset();
    long west = timezone;
    vantrix::leave_shielded(&zone_lock, cancel_state);
    return west;
}

/*
 * The zone text for an offset east of UTC, or false when the C library could
 * not honour it: it reads at most 24 hours, so anything longer would quietly
 * name another zone. The sign is inverted because zone texts count hours west.
 */
bool format_zone(int32_t lTimeZone, char (&text)[16])
{
    if (lTimeZone == INT32_MIN)
        return false;
    const char *sign = lTimeZone >= 0 ? "-" : "+";
    uint32_t seconds_total = static_cast<uint32_t>(lTimeZone >= 0 ? lTimeZone : -lTimeZone);
    uint32_t hours = seconds_total / 3600;
    uint32_t minutes = seconds_total / 60 % 60;
    uint32_t seconds = seconds_total % 60;
    if (hours > 24)
        return false;
    int length;
    if (seconds != 0)
        length = snprintf(text, sizeof text, "CST%s%02u:%02u:%02u", sign, hours, minutes, seconds);
    else if (minutes != 0)
        length = snprintf(text, sizeof text, "CST%s%02u:%02u", sign, hours, minutes);
    else
        length = snprintf(text, sizeof text, "CST%s%02u", sign, hours);
    return length > 0 && static_cast<size_t>(length) < sizeof text;
}

} // namespace

extern "C" {

void OSTime_TimerToDateTime(uint32_t dwTimer, TOSDateTime *pOSdt)
{
    uint32_t value = dwTimer < kLastTimer ? dwTimer : kLastTimer;
    uint32_t days = value / kSecondsPerDay;
    uint32_t seconds = value - kSecondsPerDay * days;

    /* Leap days add far less than a year, so one step back corrects the estimate. */
    uint32_t year = days / 365;
    if (days < kYears.start[year])
        --year;
    uint32_t day_of_year = days - kYears.start[year];

    /* Months are 28 to 31 days long, so again one step back suffices. */
    const uint32_t *month_start = &kMonthStart[13 * kYears.leap[year]];
    uint32_t month = day_of_year / 29;
    if (day_of_year < month_start[month])
        --month;

    uint32_t hour = seconds / 3600;
    uint32_t minute = (seconds - 3600 * hour) / 60;
    pOSdt->wYear = static_cast<uint16_t>(kFirstYear + year);
    pOSdt->wMonth = static_cast<uint16_t>(month + 1);
    pOSdt->wMonthDay = static_cast<uint16_t>(day_of_year - month_start[month] + 1);
    pOSdt->wWeekDay = static_cast<uint16_t>((days + 4) % 7);  // 1970-01-01 was a Thursday
    pOSdt->wHour = static_cast<uint16_t>(hour);
    pOSdt->wMinute = static_cast<uint16_t>(minute);
    pOSdt->wSecond = static_cast<uint16_t>(seconds - 3600 * hour - 60 * minute);
}

uint32_t OSTime_DateTimeToTimer(TOSDateTime *pOSdt)
{
    if (pOSdt->wYear < kFirstYear)
        pOSdt->wYear = kFirstYear;
    if (pOSdt->wYear > kLastSettableYear)
        pOSdt->wYear = kLastSettableYear;
    OS_ASSERT(pOSdt->wMonth >= 1 && pOSdt->wMonth <= 12);
    OS_ASSERT(pOSdt->wMonthDay >= 1 && pOSdt->wMonthDay <= 31);
    OS_ASSERT(pOSdt->wHour <= 23);
    OS_ASSERT(pOSdt->wMinute <= 59);
    OS_ASSERT(pOSdt->wSecond <= 59);

    /* A day past the month's end counts on into the next month. */
    uint32_t year = pOSdt->wYear - kFirstYear;
    uint32_t days = kYears.start[year] + kMonthStart[13 * kYears.leap[year] + pOSdt->wMonth - 1] +
                    pOSdt->wMonthDay - 1;
    return kSecondsPerDay * days + 3600u * pOSdt->wHour + 60u * pOSdt->wMinute + pOSdt->wSecond;
}

void OSTime_GetTimer(uint32_t *pdwTimer, uint32_t *pdwFraction)
{
    timeval now{};
    (void)gettimeofday(&now, nullptr);
    long west = current_timezone();
    if (pdwTimer != nullptr)
        *pdwTimer = static_cast<uint32_t>(now.tv_sec) - static_cast<uint32_t>(west);
    if (pdwFraction != nullptr)
        *pdwFraction = fraction_of_second(static_cast<uint32_t>(now.tv_usec));
}

void OSTime_GetDateTime(TOSDateTime *pOSdt)
{
    uint32_t timer = 0;
    OSTime_GetTimer(&timer, nullptr);
    OSTime_TimerToDateTime(timer, pOSdt);
}

int32_t OSTime_SetDateTime(TOSDateTime *pOSdt)
{
    uint32_t local = OSTime_DateTimeToTimer(pOSdt);
    /* Signed and wide: an east zone puts the first local hours before 1970 UTC. */
    timeval utc{};
    utc.tv_sec = static_cast<time_t>(static_cast<int64_t>(local) + current_timezone());
    return settimeofday(&utc, nullptr) == 0 ? 0 : -1;
}

int32_t OSTime_GetTimeZone(void)
{
    time_t now = time(nullptr);
    tm local{};
    /* localtime_r need not reread TZ by itself; tzset makes it. */
    const int cancel_state = vantrix::enter_shielded(&zone_lock);
    tzset();
    (void)localtime_r(&now, &local);
    vantrix::leave_shielded(&zone_lock, cancel_state);
    return static_cast<int32_t>(local.tm_gmtoff);
}

int32_t OSTime_SetTimeZone(int32_t lTimeZone)
{
    char text[16];
    if (!format_zone(lTimeZone, text))
        return -1;
    const int cancel_state = vantrix::enter_shielded(&zone_lock);
    int rc = setenv("TZ", text, 1);
    vantrix::leave_shielded(&zone_lock, cancel_state);
    return rc == 0 ? 0 : -1;
}

uint32_t OSTime_GetTickCount(void)
{
    return vantrix::tick_of(vantrix::monotonic_now());
}

} // extern "C"
