/*
 * Puts definitions of two attribute setters and the timed condition wait in front of the C
 * library's; each passes its call on to the next definition unless the test's countdown picks that
 * call.
 */
#include "refuse_pthread.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

namespace vxtest {

std::atomic<int> refuse_mutex_type_call{0};
std::atomic<int> refuse_cond_clock_call{0};
std::atomic<int> report_wakeups_as_timeouts{0};

} // namespace vxtest

namespace {

bool refuse_now(std::atomic<int> &countdown)
{
    // Set to 2, the first call takes it to 1 and passes, the second takes it to 0 and is refused;
    // at 0 or below nothing is refused or counted.
    return countdown.load() > 0 && countdown.fetch_sub(1) == 1;
}

// glibc on 32-bit cores with a 64-bit time_t exports the time64 entry under
// its own name, and the headers bind the definition below to it.
constexpr const char *kRealTimedWait =
    sizeof(time_t) > sizeof(long) ? "__pthread_cond_timedwait64" : "pthread_cond_timedwait";

} // namespace

extern "C" int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type)
{
    using Fn = int (*)(pthread_mutexattr_t *, int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutexattr_settype"));
    // A refused call never reaches the real setter, so the attribute stays as it was.
    return refuse_now(vxtest::refuse_mutex_type_call) ? EINVAL : real(attr, type);
}

extern "C" int pthread_condattr_setclock(pthread_condattr_t *attr, clockid_t clock)
{
    using Fn = int (*)(pthread_condattr_t *, clockid_t);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_condattr_setclock"));
    return refuse_now(vxtest::refuse_cond_clock_call) ? EINVAL : real(attr, clock);
}

extern "C" int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    using Fn = int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, kRealTimedWait));
    const int rc = real(cond, mutex, deadline);
    // Only waits that returned 0 count down; the wakeup is already consumed and the mutex held
    // again, as after a real timeout.
    return rc == 0 && refuse_now(vxtest::report_wakeups_as_timeouts) ? ETIMEDOUT : rc;
}
