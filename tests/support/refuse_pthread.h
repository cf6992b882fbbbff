// The threads library refuses on demand: when a countdown is set to n, the
// nth call from then on of the attribute setter that a critical section
// (mutex type) or a semaphore (condition clock) needs returns EINVAL; and
// timed condition waits misreport on demand. The
// test binary's definitions stand in front of the C library's.
#pragma once

#include <atomic>

namespace vxtest {

extern std::atomic<int> refuse_mutex_type_call;
extern std::atomic<int> refuse_cond_clock_call;

// While n > 0, a timed condition wait that was woken reports ETIMEDOUT
// instead (n counts down), as POSIX lets a timed-out wait consume a signal.
extern std::atomic<int> report_wakeups_as_timeouts;

} // namespace vxtest
