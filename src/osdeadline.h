/*
 * Absolute deadlines for bounded waits. Every wait of the library runs on
 * CLOCK_MONOTONIC, so a step of the system clock (which OSTime_SetDateTime
 * makes) neither ends a wait early nor stretches it.
 */
#ifndef VANTRIX_OSDEADLINE_H
#define VANTRIX_OSDEADLINE_H

#include <stdint.h>
#include <time.h>

namespace vantrix {

/*
 * The instant dwTimeout milliseconds after `now`. Formed without division,
 * which 32-bit ARM cores lack in hardware: t >> 10 whole seconds plus the
 * (t & 1023) + 24 * (t >> 10) milliseconds that 1024 ms per "second" leave
 * over, then carried into seconds by subtraction. 64-bit throughout, since
 * time_t may be 32 bits wide on the target.
 */
inline timespec deadline_after(timespec now, uint32_t dwTimeout)
{
    int64_t seconds = static_cast<int64_t>(now.tv_sec) + (dwTimeout >> 10);
    int64_t millis = static_cast<int64_t>(dwTimeout & 1023u) + 24 * static_cast<int64_t>(dwTimeout >> 10);
    int64_t nanos = millis * 1000000 + now.tv_nsec;
    while (nanos > 999999999) {
        nanos -= 1000000000;
        ++seconds;
    }
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(seconds);
    deadline.tv_nsec = static_cast<long>(nanos);
    return deadline;
}

inline timespec monotonic_now()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

inline timespec monotonic_deadline_after(uint32_t dwTimeout)
{
    return deadline_after(monotonic_now(), dwTimeout);
}

/* The tick count: whole milliseconds of the monotonic clock, modulo 2^32.
   The division by a constant compiles to a multiplication. */
inline uint32_t tick_of(timespec at)
{
    return static_cast<uint32_t>(at.tv_sec) * 1000u + static_cast<uint32_t>(at.tv_nsec) / 1000000u;
}

/* The instant the tick count reaches tick_of(at) + dwTicks: counted from
   the start of at's millisecond, so the count reads at least that then. */
inline timespec tick_deadline_after(timespec at, uint32_t dwTicks)
{
    at.tv_nsec -= at.tv_nsec % 1000000;
    return deadline_after(at, dwTicks);
}

} // namespace vantrix

#endif /* VANTRIX_OSDEADLINE_H */
