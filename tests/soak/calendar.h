// Time conversions against an independent civil calendar while the rest
// of the soak runs.
#pragma once

#include <vantrix.h>

#include "harness.h"


#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// ---- time conversions ----------------------------------------------------

constexpr uint32_t kLastRecordTimer = 4291747199;  // 2105-12-31 23:59:59

// Days since 1970-01-01 of a proleptic Gregorian date; the day may run past
// its month.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    // January and February count as months 11 and 12 of the year before, so a leap day falls at
    // the very end of the shifted year and disturbs no month offset.
    year -= month <= 2;
    // Division truncates toward zero, so a negative year is lowered by 399 first to land in the
    // era below it.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // Days before the month in a year that starts in March: April is index 1 and gives (153 + 2) /
    // 5 = 31, May is index 2 and gives 308 / 5 = 61.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // The day is added last and unchecked, which lets it run on: 2023-02-31 counts as 2023-03-03.
    return era * 146097 + day_of_era - 719468 + day - 1;
}

TOSDateTime civil_from_timer(uint32_t timer)
{
    const int64_t days = timer / 86400, seconds = timer % 86400;
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t day_of_era = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on the era's final day
    // only: 146096 gives year 399, where it would otherwise give 400.
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month index counted from March: day 306 gives 1532 / 153 = 10, which becomes January 1
    // below, and the year then goes up by one.
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2);
    TOSDateTime dt{};
    dt.wYear = static_cast<uint16_t>(year);
    dt.wMonth = static_cast<uint16_t>(month);
    dt.wMonthDay = static_cast<uint16_t>(day);
    // 1970-01-01 was a Thursday, weekday 4 when Sunday is 0.
    dt.wWeekDay = static_cast<uint16_t>((days + 4) % 7);
    dt.wHour = static_cast<uint16_t>(seconds / 3600);
    dt.wMinute = static_cast<uint16_t>(seconds / 60 % 60);
    dt.wSecond = static_cast<uint16_t>(seconds % 60);
    return dt;
}

bool same_record(const TOSDateTime &a, const TOSDateTime &b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wMonthDay == b.wMonthDay && a.wWeekDay == b.wWeekDay &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

// The expected values hold no zone offset, so the conversions must come out the same whichever
// zone set_and_read_zone has put in force.
class TimeFamily : public Family {
public:
    const char *name() const override { return "time"; }

    void work(Worker &w) override
    {
        Random random(0x700 + w.index);
        while (!stop_for(w)) {
            w.beat.mark("OSTime_TimerToDateTime");
            timer_round_trip(random.next());
            w.beat.mark("OSTime_DateTimeToTimer");
            record_round_trip(random);
            if (random.one_in(64)) {
                w.beat.mark("OSTime_GetTimer");
                read_clock();
            }
            if (random.one_in(1024)) {
                w.beat.mark("OSTime_SetTimeZone");
                set_and_read_zone(random);
                zones_.fetch_add(1);
            }
            conversions_.fetch_add(1);
        }
    }

    // The clock reading takes the zone lock once a second, the zone reading every time.
    void probe(Random &) override
    {
        read_clock();
        (void)OSTime_GetTimeZone();
    }
    // Each conversion is checked on the spot, which leaves no balance to settle at the end.
    void verify() override {}
    std::string summary() const override
    {
        return std::to_string(conversions_.load()) + " conversion pairs, " + std::to_string(zones_.load()) +
               " zones set";
    }

private:
    static void timer_round_trip(uint32_t timer)
    {
        TOSDateTime dt;
        OSTime_TimerToDateTime(timer, &dt);
        const TOSDateTime expected = civil_from_timer(timer);
        if (!same_record(dt, expected)) {
            fault("time: %u converts to %u-%u-%u (weekday %u) %u:%u:%u", timer, dt.wYear, dt.wMonth, dt.wMonthDay,
                  dt.wWeekDay, dt.wHour, dt.wMinute, dt.wSecond);
            // The way back from a wrong record would only report the same fault twice.
            return;
        }
        const uint32_t back = OSTime_DateTimeToTimer(&dt);
        // Timers past this limit fall in 2106. The way back must store 2105 in the record and keep
        // month, day and time: 4291747200 is 2106-01-01 00:00:00 and returns as 4260211200.
        if (timer <= kLastRecordTimer) {
            if (back != timer)
                fault("time: %u converts back to %u", timer, back);
        } else if (dt.wYear != 2105 || back != expected_timer(2105, dt.wMonth, dt.wMonthDay, dt)) {
            fault("time: %u (after 2105) converts back to %u with year %u, not clamped to 2105", timer, back,
                  dt.wYear);
        }
    }

    // A record with any year, and any day up to 31 in any month.
    static void record_round_trip(Random &random)
    {
        TOSDateTime dt{};
        dt.wYear = static_cast<uint16_t>(1960 + random.below(156));
        dt.wMonth = static_cast<uint16_t>(1 + random.below(12));
        dt.wMonthDay = static_cast<uint16_t>(1 + random.below(31));
        // Drawn at random and left out of the expected timer: the weekday must not affect the
        // result.
        dt.wWeekDay = static_cast<uint16_t>(random.below(7));
        dt.wHour = static_cast<uint16_t>(random.below(24));
        dt.wMinute = static_cast<uint16_t>(random.below(60));
        dt.wSecond = static_cast<uint16_t>(random.below(60));
        // Years from 1960 to 2115 are drawn, so both ends of the clamp are reached.
        const uint16_t clamped = dt.wYear < 1970 ? 1970 : dt.wYear > 2105 ? 2105 : dt.wYear;
        const uint32_t expected = expected_timer(clamped, dt.wMonth, dt.wMonthDay, dt);
        // Kept for the fault text, since the conversion writes the clamped year into dt.
        const TOSDateTime given = dt;
        const uint32_t timer = OSTime_DateTimeToTimer(&dt);
        if (timer != expected || dt.wYear != clamped)
            fault("time: %u-%u-%u %u:%u:%u converts to %u with year %u stored, not %u and %u", given.wYear,
                  given.wMonth, given.wMonthDay, given.wHour, given.wMinute, given.wSecond, timer, dt.wYear,
                  expected, clamped);
    }

    static uint32_t expected_timer(uint16_t year, uint16_t month, uint16_t day, const TOSDateTime &dt)
    {
        // The day count makes the sum 64 bits wide; with the year within 1970 to 2105 it fits the
        // 32-bit timer.
        return static_cast<uint32_t>(days_from_civil(year, month, day) * 86400 + dt.wHour * 3600 + dt.wMinute * 60 +
                                     dt.wSecond);
    }

    // Quarter hours only: the C library keeps every TZ text it was ever given.
    static void set_and_read_zone(Random &random)
    {
        // From -95 to 95 quarter hours, that is up to 85500 seconds (23:45) either way. The cast
        // comes before the subtraction, which would wrap if unsigned.
        const int32_t offset = (static_cast<int32_t>(random.below(191)) - 95) * 900;
        // Reading back the same offset holds only while no other thread sets the zone in between.
        if (OSTime_SetTimeZone(offset) != 0)
            fault("time: SetTimeZone(%d) refused", offset);
        else if (OSTime_GetTimeZone() != offset)
            fault("time: GetTimeZone gives %d after SetTimeZone(%d)", OSTime_GetTimeZone(), offset);
    }

    static void read_clock()
    {
        uint32_t timer = 0, fraction = 0;
        OSTime_GetTimer(&timer, &fraction);
        if (fraction > 976)
            fault("time: clock fraction %u above 976", fraction);
    }

    // These counts feed the summary alone; no check depends on them.
    std::atomic<uint64_t> conversions_{0};
    std::atomic<uint64_t> zones_{0};
};

} // namespace
