// Event and aligned memory block.
#include <vantrix.h>

#include "fault_malloc.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Checks the event and the aligned memory block through their return values and through what they
// leave in the caller's variables. The event is driven first by scripted call sequences on one
// thread, then by two blocked waiters. The memory tests cover alignment, the limit on size plus
// alignment, and a failing heap. Tests that make allocations fail first require that the build
// supports it.
constexpr uint32_t kForever = 0xFFFFFFFFu;

enum class Op { Set, Reset, Wait0, Count };

// One scripted run on a fresh event: results[i] is the return value expected from ops[i], so both
// lists must have the same length.
struct EventCase {
    const char *name;
    int32_t initial_state;
    std::vector<Op> ops;
    std::vector<int32_t> results;
};

int32_t apply(TOSHandle event, Op op)
{
    switch (op) {
    case Op::Set:
        return OSEvent_Set(event);
    case Op::Reset:
        return OSEvent_Reset(event);
    case Op::Wait0:
        return OSEvent_WaitFor(event, 0);
    // The event handle goes to a semaphore call here; the count reads 0 or 1 and stays 1 after a
    // second Set.
    case Op::Count:
        return static_cast<int32_t>(OSSemaphore_GetCount(event));
    }
    // No case expects -2, so an operation without a branch above shows up as a mismatch.
    return -2;
}

TEST(Event, SetsDoNotAccumulateAndEachSuccessfulWaitResets)
{
    const EventCase cases[] = {
        {"any nonzero initial state is set", 5, {Op::Wait0, Op::Wait0}, {0, -1}},
        {"starts reset", 0, {Op::Wait0, Op::Reset}, {-1, -1}},
        {"two sets, one wait", 0, {Op::Set, Op::Set, Op::Wait0, Op::Wait0}, {0, 0, 0, -1}},
        {"reset consumes the set state", 1, {Op::Reset, Op::Reset, Op::Wait0}, {0, -1, -1}},
        {"set after reset", -1, {Op::Reset, Op::Set, Op::Wait0}, {0, 0, 0}},
        {"the semaphore's count reads the state", 0,
         {Op::Count, Op::Set, Op::Count, Op::Set, Op::Count, Op::Count, Op::Wait0, Op::Count},
         {0, 0, 1, 0, 1, 1, 0, 0}},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.name);
        TOSHandle event = nullptr;
        ASSERT_EQ(OSEvent_Initial(&event, c.initial_state), 0);
        std::vector<int32_t> results;
        for (Op op : c.ops)
            results.push_back(apply(event, op));
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(OSEvent_Release(&event), 0);
        EXPECT_EQ(event, nullptr);
    }
}

TEST(Event, EachSetReleasesExactlyOneWaiter)
{
    // The waiters block without a timeout, so a lost wake-up would hang the join; the time limit
    // turns that into a failure. The 200 ms pause gives a wrongly released second waiter time to
    // show itself, and the final Reset returning -1 proves that no set state is left over.
    VX_EXPECT_FINISHES_WITHIN(20, {
        TOSHandle event = nullptr;
        ASSERT_EQ(OSEvent_Initial(&event, 0), 0);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 2; ++i)
            waiters.emplace_back([&] {
                EXPECT_EQ(OSEvent_WaitFor(event, kForever), 0);
                released.fetch_add(1);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        OSEvent_Set(event);
        while (released.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(released.load(), 1);
        OSEvent_Set(event);
        for (auto &waiter : waiters)
            waiter.join();
        EXPECT_EQ(released.load(), 2);
        EXPECT_EQ(OSEvent_Reset(event), -1);
        OSEvent_Release(&event);
    });
}

TEST(Event, HeapExhaustionGivesTwoAndANullHandle)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    const auto initial = [](TOSHandle *h) { return OSEvent_Initial(h, 1); };
    EXPECT_EQ(vxtest::expect_heap_exhaustion_gives_two(initial, OSEvent_Release), 1);
    EXPECT_EQ(OSEvent_Release(nullptr), 0);
}

TEST(AlignedMemory, StartIsAlignedWithTheSizeBehindIt)
{
    // The last argument is an exponent: 0 asks for 1-byte alignment, 12 for 4096 and 20 for 1 MiB.
    for (uint32_t bits : {0u, 1u, 2u, 4u, 5u, 12u, 20u}) {
        for (uint32_t size : {0u, 1u, 100u, 4097u}) {
            SCOPED_TRACE(::testing::Message() << "bits " << bits << " size " << size);
            void *raw = nullptr, *aligned = nullptr;
            ASSERT_EQ(OSMem_Initial(&raw, &aligned, size, bits), 0);
            const uintptr_t alignment = uintptr_t{1} << bits;
            // Unsigned on purpose of the check below: an aligned pointer before raw would wrap to
            // a huge offset and fail it too.
            const uintptr_t offset = reinterpret_cast<uintptr_t>(aligned) - reinterpret_cast<uintptr_t>(raw);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % alignment, 0u);
            EXPECT_LT(offset, alignment);
            // With size 100 and bits 4, a block of 100 + 16 bytes less an offset of at most 15
            // leaves 101.
            memset(aligned, 0xA5, size + 1); // the block holds at least size + 1 bytes from there
            EXPECT_EQ(OSMem_Release(&raw), 0);
            EXPECT_EQ(raw, nullptr);
        }
    }
}

TEST(AlignedMemory, SizesBeyondThirtyTwoBitsAreRefusedUntouched)
{
    // The first two alignments alone exceed 32 bits. In the other three, size plus alignment is
    // exactly 2^32, for example 0xFFFFFF00 + 256, which would wrap to 0 in 32-bit arithmetic.
    struct {
        uint32_t size, bits;
    } const refused[] = {{0, 32}, {16, 40}, {0xFFFFFFFFu, 0}, {0x80000000u, 31}, {0xFFFFFF00u, 8}};
    for (const auto &c : refused) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size << " bits " << c.bits);
        // Each variable holds its own address, a recognisable non-null value, so even a store of
        // null by the refused call is noticed.
        void *raw = &raw, *aligned = &aligned;
        EXPECT_EQ(OSMem_Initial(&raw, &aligned, c.size, c.bits), -1);
        EXPECT_EQ(raw, static_cast<void *>(&raw));
        EXPECT_EQ(aligned, static_cast<void *>(&aligned));
    }
}

TEST(AlignedMemory, HeapExhaustionGivesMinusOneAndLeavesBothVariables)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    void *raw = &raw, *aligned = &aligned;
    const int allocations = vxtest::for_each_allocation_failure(
        [&] { return OSMem_Initial(&raw, &aligned, 64, 4); },
        [&](int, int result, int leaked) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(raw, static_cast<void *>(&raw));
            EXPECT_EQ(aligned, static_cast<void *>(&aligned));
            EXPECT_EQ(leaked, 0);
        },
        [&] { OSMem_Release(&raw); });
    EXPECT_EQ(allocations, 1);
}

TEST(AlignedMemory, SizePlusAlignmentOfExactlyThirtyTwoBitsIsAskedOfTheHeap)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    void *raw = nullptr, *aligned = nullptr;
    // The request is made to fail, so the test never needs a real block of almost 4 GiB.
    vxtest::fail_allocation_number(1);
    EXPECT_EQ(OSMem_Initial(&raw, &aligned, 0xFFFFFFEFu, 4), -1);
    // A refusal for size also returns -1; only this check shows that the heap was really asked.
    EXPECT_TRUE(vxtest::allocation_failure_happened()) << "0xFFFFFFEF + 16 fits 32 bits";
    vxtest::stop_failing_allocations();
    EXPECT_EQ(raw, nullptr);
}

TEST(AlignedMemory, ReleaseAcceptsNullTwice)
{
    void *raw = nullptr;
    // Null is accepted at both levels: a variable that holds null, then no variable at all.
    EXPECT_EQ(OSMem_Release(&raw), 0);
    EXPECT_EQ(OSMem_Release(nullptr), 0);
}

} // namespace
