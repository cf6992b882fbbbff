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
 * The instant dwTimeout milliseconds after `now`, in constant time: the whole
 * seconds and the milliseconds left come from one 32-bit division by the
 * constant 1000, which the compiler turns into a multiplication by its
 * reciprocal and a shift (umull on 32-bit ARM, whose cores may lack a
 * divider: no division instruction and no __aeabi_uidivmod call), and the
 * nanoseconds, below two seconds' worth, carry at most once. The sum is
 * 64-bit, since time_t may be 32 bits wide on the target.
 */
inline timespec deadline_after(timespec now, uint32_t dwTimeout)
{
    constexpr int64_t kNanosPerSecond = 1000000000;
    const uint32_t whole_seconds = dwTimeout / 1000u;
    const uint32_t millis = dwTimeout - 1000u * whole_seconds;
    int64_t seconds = static_cast<int64_t>(now.tv_sec) + whole_seconds;
    int64_t nanos = static_cast<int64_t>(millis) * 1000000 + now.tv_nsec;
    if (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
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

/* Whether a deadline (none when null) has passed on the monotonic clock. */
inline bool deadline_passed(const timespec *deadline)
{
    if (deadline == nullptr)
        return false;
    const timespec now = monotonic_now();
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

/* Milliseconds left to the deadline, rounded up, at most `cap`. */
inline uint32_t millis_left(const timespec &deadline, uint32_t cap)
{
    const timespec now = monotonic_now();
    const int64_t nanos = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000 +
                          (deadline.tv_nsec - now.tv_nsec);
    if (nanos <= 0)
        return 0;
    const int64_t millis = (nanos + 999999) / 1000000;
    return millis < cap ? static_cast<uint32_t>(millis) : cap;
}

} // namespace vantrix

#endif /* VANTRIX_OSDEADLINE_H */
