// Heap exhaustion on demand: the test binary's malloc and free stand in front
// of the C library's (or a sanitizer's), so the library's allocations reach
// them too.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

namespace vxtest {

using TOSHandleLike = void *;

// The nth allocation from now (1 = the next) fails; the ones before succeed.
void fail_allocation_number(int n);
// Stops failing and counting.
void stop_failing_allocations();
// True when the armed failure has happened.
bool allocation_failure_happened();
// Allocations made since arming that are not yet freed.
int allocations_outstanding();
// From `microseconds` > 0 on, every allocation and free goes through one
// process-wide lock and stays in it that long: one arena, as on small
// devices, with a window wide enough for a signal to land inside. 0 ends it.
void serialise_allocations(unsigned microseconds);
// Why no allocation can be made to fail, or nullptr when one can. Under
// valgrind, whose allocator takes the place of every malloc in the process
// (this one too), an armed failure never happens.
const char *allocation_failures_unavailable();

// Runs `attempt` with the 1st, 2nd, ... allocation failing, until an attempt
// makes all its allocations; `check_failed` is called after each failed one
// (with allocations_outstanding() == 0 expected of it), and the count of
// allocations of the full attempt is returned. `attempt` returns the
// library's result; `undo` releases what a successful attempt made.
template <class Attempt, class CheckFailed, class Undo>
int for_each_allocation_failure(Attempt attempt, CheckFailed check_failed, Undo undo)
{
    for (int n = 1;; ++n) {
        fail_allocation_number(n);
        const int result = attempt();
        const bool failed = allocation_failure_happened();
        const int leaked = allocations_outstanding();
        stop_failing_allocations();
        if (!failed) {
            EXPECT_EQ(result, 0) << "with every allocation granted";
            undo();
            return n - 1;
        }
        check_failed(n, result, leaked);
    }
}

// For a handle family: every allocation failure of `initial(&handle)` gives
// 2, a null handle and no leak. Returns the allocations a creation makes.
template <class Initial, class Release>
int expect_heap_exhaustion_gives_two(Initial initial, Release release)
{
    TOSHandleLike handle = reinterpret_cast<TOSHandleLike>(0x1);
    return for_each_allocation_failure(
        [&] { return initial(&handle); },
        [&](int n, int result, int leaked) {
            SCOPED_TRACE(::testing::Message() << "allocation " << n << " fails");
            EXPECT_EQ(result, 2);
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(leaked, 0);
        },
        [&] {
            EXPECT_NE(handle, nullptr);
            EXPECT_EQ(release(&handle), 0);
        });
}

} // namespace vxtest

// First in a case that makes allocations fail: skips it, with the reason,
// where they cannot.
#define VX_REQUIRE_ALLOCATION_FAILURES()                                          \
    do {                                                                          \
        if (const char *vx_reason = vxtest::allocation_failures_unavailable())    \
            GTEST_SKIP() << vx_reason;                                            \
    } while (0)
