/* Calendar conversions, the local clock and the time zone. The clock is only
   read; the zone calls change TZ in this process alone. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <vantrix.h>

int main(void)
{
    TOSDateTime dt = {2024, 2, 29, 0, 12, 30, 0};
    uint32_t dwTimer = OSTime_DateTimeToTimer(&dt), dwNow, dwFraction;
    OSTime_TimerToDateTime(dwTimer + 86400, &dt);
    printf("a day after 2024-02-29 12:30: %04u-%02u-%02u, weekday %u\n", (unsigned)dt.wYear,
           (unsigned)dt.wMonth, (unsigned)dt.wMonthDay, (unsigned)dt.wWeekDay);
    if (dt.wMonth != 3 || dt.wMonthDay != 1 || dt.wWeekDay != 5)
        return 1;
    /* The timer runs to 2106; years beyond 2105 are clamped, and the record says so. */
    dt.wYear = 2040;
    if (OSTime_DateTimeToTimer(&dt) != 2214217800u || dt.wYear != 2040)
        return 1;
    dt.wYear = 2200;
    if (OSTime_DateTimeToTimer(&dt) != 4265353800u || dt.wYear != 2105)
        return 1;

    /* Central European time: one hour east, two in summer. The clock calls
       count standard time all year; the zone's offset includes the summer hour.
       This is the program's first clock call: later ones see a TZ that the
       program sets itself within a second (OSTime_SetTimeZone at once). */
    if (setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1) != 0)
        return 1;
    OSTime_GetTimer(&dwNow, &dwFraction);
    printf("local standard timer %u + %u/1024 s, zone offset %d s\n", (unsigned)dwNow,
           (unsigned)dwFraction, (int)OSTime_GetTimeZone());
    if (dwNow - (uint32_t)time(NULL) - 3600u + 2u > 4u || dwFraction > 976)
        return 1;
    if (OSTime_GetTimeZone() != 3600 && OSTime_GetTimeZone() != 7200)
        return 1;

    /* A fixed offset has no summer time: 5 h 30 min east. */
    if (OSTime_SetTimeZone(19800) != 0 || OSTime_GetTimeZone() != 19800)
        return 1;
    OSTime_GetDateTime(&dt);
    printf("TZ=%s: %02u:%02u:%02u\n", getenv("TZ"), (unsigned)dt.wHour, (unsigned)dt.wMinute,
           (unsigned)dt.wSecond);
    return 0;
}
