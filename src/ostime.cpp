/*
 * Calendar time, system clock and time zone. The conversions work from three
 * constant tables in 32-bit unsigned arithmetic, in constant time, and call no
 * calendar routine of the C library, so they give the same answer whatever
 * zone the process has; a timer value means whatever clock the caller counts
 * in, over the whole unsigned 32-bit range (1970 to 2106-02-07 06:28:15). The
 * clock operations count in local standard time: UTC seconds minus the C
 * library's `timezone`, which follows TZ after tzset.
 *
 * The clock reads must cost little more than gettimeofday, and glibc's tzset
 * rereads /etc/localtime and allocates on every call while TZ is unset. So
 * the standard offset is cached (zone_cache): a clock call trusts it until a
 * coarse monotonic clock (vDSO, no system call) passes its look-again time,
 * just under a second after the last look, and OSTime_SetTimeZone clears that
 * time so that its change is seen at the next call. A look (refresh_offset)
 * calls tzset only when the zone may have changed: always while TZ is set
 * (glibc returns at once, without allocating, when TZ is as before), and
 * while TZ is unset only when /etc/localtime is not the file it was.
 *
 * zone_lock serialises this library's own use of the C library's process-wide
 * zone state (setenv of TZ, tzset, the `timezone` variable) and every store
 * to zone_cache, so two threads calling in here never see it half-written.
 * Calls the application makes itself (setenv, localtime, ...) are outside it.
 *
 * The fast path takes no lock; its memory-ordering argument. A look stores
 * the offset (relaxed), then the look-again time with release, both under the
 * lock. A reader loads the look-again time with acquire and, when it is still
 * ahead, the offset: the acquire pairs with the release of the look whose
 * time it saw, so the offset it reads is that look's or a later one's, never
 * an older one, on weakly ordered cores (ARM) too. OSTime_SetTimeZone clears
 * the time under the lock after its setenv. A call that starts after
 * SetTimeZone returned loads, by coherence, that cleared time or a later
 * store, and every later store comes from a look made under the lock after
 * the setenv, which read the new TZ: so it never trusts an offset from before
 * the change. A reader that finds the time passed takes the lock, whose
 * acquire orders the rest.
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
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

constexpr char kModulePath[] = "src/ostime.cpp";

constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint32_t kFirstYear = 1970;
constexpr uint32_t kLastSettableYear = 2105;

constexpr bool is_leap_year(uint32_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

/*
 * Years 1970 to 2106: enough for the year estimate of every day of the
 * unsigned timer (the last, 2106-02-07, is day 49710).
 */
constexpr uint32_t kYearCount = 137;

struct YearTables {
    uint8_t leap[kYearCount];
    uint32_t start[kYearCount];  // days from 1970-01-01 to 1 January of the year
};

constexpr YearTables make_year_tables()
{
    YearTables tables{};
    uint32_t days = 0;
    for (uint32_t i = 0; i < kYearCount; ++i) {
        tables.leap[i] = is_leap_year(kFirstYear + i) ? 1 : 0;
        tables.start[i] = days;
        days += 365u + tables.leap[i];
    }
    return tables;
}

constexpr YearTables kYears = make_year_tables();

static_assert(kYears.start[3] == 1096 && kYears.start[66] == 24106, "year starts 1973 and 2036");
static_assert(kYears.start[68] == 24837 && kYears.leap[68] == 0, "2038 starts on day 24837, no leap year");
static_assert(kYears.leap[130] == 0 && kYears.leap[126] == 1, "2100 is no leap year, 2096 is");
static_assert(kYears.start[136] == 49673, "2106 starts on day 49673");
static_assert(0xFFFFFFFFu / kSecondsPerDay / 365 < kYearCount, "the year estimate stays inside the table");

/* Row f (0 normal, 1 leap) at 13 * f: days before each month, then the year's length. */
constexpr uint32_t kMonthStart[26] = {
    0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365,
    0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366,
};

constexpr uint64_t kLastSettableDay = kYears.start[kLastSettableYear - kFirstYear] + kMonthStart[11] + 30;
static_assert(kSecondsPerDay * kLastSettableDay + 86399 == 4291747199u,
              "2105-12-31 23:59:59 is the largest record, within the unsigned timer");

/* Clock microseconds in units of 1024 us: 0 to 976. */
constexpr uint32_t fraction_of_second(uint32_t microseconds)
{
    return microseconds >> 10;
}

/* Free while all zero, so ready before any thread can reach it. */
vantrix::InheritingLock zone_lock{};

/*
 * A look is trusted for a second less the longest a coarse clock trails the
 * real one (one tick, 10 ms at the lowest tick rate), so that a change the
 * application makes is seen by every call that starts a second after it.
 */
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kTrustedNanos = kNanosPerSecond - 10000000;

/* 0 in look_again_ns: look at the next call. */
struct ZoneCache {
    std::atomic<int64_t> look_again_ns{0};  // on CLOCK_MONOTONIC_COARSE
    std::atomic<int32_t> west{0};           // `timezone` at the last look
};
ZoneCache zone_cache{};

/* What names /etc/localtime's contents: a replaced or rewritten file differs. */
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t modified_s, modified_ns, changed_s, changed_ns;

    bool operator==(const FileIdentity &other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified_s == other.modified_s && modified_ns == other.modified_ns &&
               changed_s == other.changed_s && changed_ns == other.changed_ns;
    }
};

/* The default zone as the last look saw it; under zone_lock. */
struct DefaultZoneSeen {
    bool looked_with_tz_unset;  // the last look found TZ unset
    bool exists;
    FileIdentity file;
};
DefaultZoneSeen default_zone_seen{};

/* The zone file that both glibc and musl read while TZ is unset. */
constexpr char kDefaultZoneFile[] = "/etc/localtime";

/* false when the coarse clock cannot be read: then every call looks. */
bool coarse_now_ns(int64_t *now)
{
    timespec coarse{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) != 0)
        return false;
    *now = static_cast<int64_t>(coarse.tv_sec) * kNanosPerSecond + coarse.tv_nsec;
    return true;
}

/* Records the default zone file and tells whether it is the one last seen. */
bool default_zone_file_unchanged_locked()
{
    struct stat status{};
    const bool exists = stat(kDefaultZoneFile, &status) == 0;
    FileIdentity file{};
    if (exists)
        file = FileIdentity{status.st_dev, status.st_ino, status.st_size,
                            static_cast<int64_t>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec,
                            static_cast<int64_t>(status.st_ctim.tv_sec), status.st_ctim.tv_nsec};
    const bool unchanged = default_zone_seen.exists == exists && (!exists || default_zone_seen.file == file);
    default_zone_seen.exists = exists;
    default_zone_seen.file = file;
    return unchanged;
}

/*
 * tzset unless it would change nothing: with TZ unset it allocates and
 * rereads the file each time, so it waits until the file has changed.
 */
void follow_zone_locked()
{
    const bool tz_unset = getenv("TZ") == nullptr;
    const bool unchanged = tz_unset && default_zone_file_unchanged_locked() &&
                           default_zone_seen.looked_with_tz_unset;
    default_zone_seen.looked_with_tz_unset = tz_unset;
    if (!unchanged)
        tzset();
}

int32_t refresh_offset(bool clock_read, int64_t now_ns)
{
    const int cancel_state = vantrix::enter_shielded(&zone_lock);
    follow_zone_locked();
    const int32_t west = static_cast<int32_t>(timezone);
    zone_cache.west.store(west, std::memory_order_relaxed);
    zone_cache.look_again_ns.store(clock_read ? now_ns + kTrustedNanos : 0, std::memory_order_release);
    vantrix::leave_shielded(&zone_lock, cancel_state);
    return west;
}

/* `timezone` (seconds west of UTC) for the current zone, by the cache's rule. */
int32_t current_timezone()
{
    int64_t now_ns = 0;
    const bool clock_read = coarse_now_ns(&now_ns);
    if (clock_read && now_ns < zone_cache.look_again_ns.load(std::memory_order_acquire))
        return zone_cache.west.load(std::memory_order_relaxed);
    return refresh_offset(clock_read, now_ns);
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
    const vantrix::LibraryCall call;
    OS_ASSERT(pOSdt);
    uint32_t days = dwTimer / kSecondsPerDay;
    uint32_t seconds = dwTimer - kSecondsPerDay * days;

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
    const vantrix::LibraryCall call;
    OS_ASSERT(pOSdt);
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
    const vantrix::LibraryCall call;
    timeval now{};
    (void)gettimeofday(&now, nullptr);
    const int64_t local = static_cast<int64_t>(now.tv_sec) - current_timezone();
    /* A board without a battery-backed clock boots at the epoch, which a
       zone west of UTC puts before local 1970: that reads as the first
       instant of the calendar, not as a wrapped value in 2106. */
    const bool before_1970 = local < 0;
    if (pdwTimer != nullptr)
        *pdwTimer = before_1970 ? 0 : static_cast<uint32_t>(local);
    if (pdwFraction != nullptr)
        *pdwFraction = before_1970 ? 0 : fraction_of_second(static_cast<uint32_t>(now.tv_usec));
}

void OSTime_GetDateTime(TOSDateTime *pOSdt)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(pOSdt);
    uint32_t timer = 0;
    OSTime_GetTimer(&timer, nullptr);
    OSTime_TimerToDateTime(timer, pOSdt);
}

int32_t OSTime_SetDateTime(TOSDateTime *pOSdt)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(pOSdt);
    /* Converted on a copy: the assertions apply, and a year the conversion
       would clamp is refused with the caller's record as it was. */
    TOSDateTime asked = *pOSdt;
    uint32_t local = OSTime_DateTimeToTimer(&asked);
    if (asked.wYear != pOSdt->wYear)
        return -1;
    /* Signed and wide: an east zone puts the first local hours before 1970 UTC,
       a west one the last local hours of 2105 past 2^32. */
    timeval utc{};
    utc.tv_sec = static_cast<time_t>(static_cast<int64_t>(local) + current_timezone());
    return settimeofday(&utc, nullptr) == 0 ? 0 : -1;
}

int32_t OSTime_GetTimeZone(void)
{
    const vantrix::LibraryCall call;
    (void)current_timezone();
    time_t now = time(nullptr);
    tm local{};
    /* After the look, glibc's zone state follows TZ as the clock calls' does;
       localtime_r reads it without a tzset of its own. Under the lock since
       musl's localtime_r reads TZ afresh, which a concurrent setenv rewrites. */
    const int cancel_state = vantrix::enter_shielded(&zone_lock);
    (void)localtime_r(&now, &local);
    vantrix::leave_shielded(&zone_lock, cancel_state);
    return static_cast<int32_t>(local.tm_gmtoff);
}

int32_t OSTime_SetTimeZone(int32_t lTimeZone)
{
    const vantrix::LibraryCall call;
    char text[16];
    if (!format_zone(lTimeZone, text))
        return -1;
    const int cancel_state = vantrix::enter_shielded(&zone_lock);
    int rc = setenv("TZ", text, 1);
    /* Relaxed is enough: a later call sees the cleared time by coherence,
       and its look then takes this lock (the opening comment). */
    if (rc == 0)
        zone_cache.look_again_ns.store(0, std::memory_order_relaxed);
    vantrix::leave_shielded(&zone_lock, cancel_state);
    return rc == 0 ? 0 : -1;
}

uint32_t OSTime_GetTickCount(void)
{
    const vantrix::LibraryCall call;
    return vantrix::tick_of(vantrix::monotonic_now());
}

} // extern "C"
