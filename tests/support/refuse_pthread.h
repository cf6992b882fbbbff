// The threads library refuses on demand: when a countdown is set to n, the
// nth call from then on of the attribute setter that a critical section
// (mutex type) or a semaphore (condition clock) needs returns EINVAL. The
// test binary's definitions stand in front of the C library's.
#pragma once

#include <atomic>

namespace vxtest {

extern std::atomic<int> refuse_mutex_type_call;
extern std::atomic<int> refuse_cond_clock_call;

} // namespace vxtest
