// The threads library refuses on demand: when the countdown is set to n, the
// nth call from then on of the attribute setter that a critical section
// needs (mutex type) returns EINVAL. The test binary's definition stands in
// front of the C library's.
#pragma once

#include "fault_malloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>

namespace vxtest {

extern std::atomic<int> refuse_mutex_type_call;

// With the threads library refusing the `call`th use of `refusal` from now,
// `initial(&handle)` gives -1, a null handle, and leaks nothing.
template <class Initial>
void expect_refusal_gives_minus_one(std::atomic<int> &refusal, int call, Initial initial)
{
    void *handle = reinterpret_cast<void *>(0x1);
    fail_allocation_number(INT_MAX); // count, never fail
    refusal = call;
    EXPECT_EQ(initial(&handle), -1);
    const int leaked = allocations_outstanding();
    stop_failing_allocations();
    EXPECT_EQ(refusal, 0) << "the refusal was not reached";
    refusal = 0;
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(leaked, 0);
}

} // namespace vxtest
