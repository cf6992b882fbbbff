/*
 * Exercises a constant queue: a fixed pool of equal-sized elements that circulate between a free
 * ring and a filled ring. An element is taken free, written, put filled, then taken or peeked by a
 * reader and given back to the free ring, and the tests check order, counts, content and waiting
 * times along that path. Some tests hold the queue's own lock or alter its record to reach states
 * that plain calls would hardly produce. The later parts cover refused parameters, failed
 * allocations, a run with many threads, and assertions that must stop the process.
 */
#include <vantrix.h>

#include "fault_malloc.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// The third argument is an exponent, not a byte count: 3 asks for 8-byte alignment. With the
// defaults there is no initial content.
TOSConstQueueParam param_of(uint32_t count, uint32_t size, uint32_t align_bits, const void *init = nullptr,
                            uint32_t init_size = 0)
{
    return TOSConstQueueParam{count, size, align_bits, init, init_size};
}

// Owns one handle for the length of a test and releases it when the test leaves its scope, also
// after a failed ASSERT. Creation is checked with EXPECT because ASSERT returns from its function
// and cannot be used in a constructor.
class Queue {
public:
    explicit Queue(const TOSConstQueueParam &param) { EXPECT_EQ(OSConstQueue_Initial(&handle_, &param), 0); }
    ~Queue() { OSConstQueue_Release(&handle_); }
    TOSHandle get() const { return handle_; }

    // Takes with a zero time-out until the free ring gives null, so it never waits for elements
    // held elsewhere. The result keeps the ring's order, and the caller then holds the elements:
    // the free ring stays empty until they are put back or the queue is cleared.
    std::vector<uint8_t *> take_all_free()
    {
        std::vector<uint8_t *> elements;
        while (void *element = OSConstQueue_GetElementFromEmptyQueue(handle_, 0))
            elements.push_back(static_cast<uint8_t *>(element));
        return elements;
    }

private:
    TOSHandle handle_ = nullptr;
};

// The stride is the size rounded up to a multiple of 2^align_bits: 10 bytes with exponent 2 give
// 12, and 33 bytes with exponent 5 give 64.
struct LayoutCase {
    uint32_t count, size, align_bits, stride;
};

std::ostream &operator<<(std::ostream &out, const LayoutCase &c)
{
    return out << c.count << " x " << c.size << " bytes, 2^" << c.align_bits << " aligned";
}

class ConstQueueLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ConstQueueLayoutTest, ElementsLieAtStrideInAddressOrderAndPeekCopiesTheSize)
{
    const LayoutCase c = GetParam();
    Queue queue(param_of(c.count, c.size, c.align_bits));
    const std::vector<uint8_t *> elements = queue.take_all_free();
    ASSERT_EQ(elements.size(), c.count);
    // Relies on a new queue handing out its elements from the lowest address up, so that
    // elements[0] is the base for the stride arithmetic.
    for (uint32_t i = 0; i < c.count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(elements[i], elements[0] + i * c.stride);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(elements[i]) % (uintptr_t{1} << c.align_bits), 0u);
        // Each element gets its own byte value, starting at 1. The peek below must therefore yield
        // a run of ones, which proves that it read the oldest filled element.
        std::memset(elements[i], int(i + 1), c.size);
    }
    for (uint8_t *element : elements)
        ASSERT_EQ(OSConstQueue_PutElementToFilledQueue(queue.get(), element), 0);

    // Eight bytes more than an element, preset to 0xEE, so a copy of a whole stride would show:
    // for size 10 and stride 12, byte 10 must still be 0xEE.
    std::vector<uint8_t> peeked(c.size + 8, 0xEE);
    ASSERT_EQ(OSConstQueue_PeekFilledElement(queue.get(), peeked.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(peeked.begin(), peeked.begin() + c.size), std::vector<uint8_t>(c.size, 1));
    EXPECT_EQ(peeked[c.size], 0xEE) << "peek copied more than the element size";
    // The peek must have left the element in the ring, still first in line.
    EXPECT_EQ(OSConstQueue_GetElementFromFilledQueue(queue.get(), 0), elements[0]);
}

// In order: 10 rounds up to 12, 16 is already a multiple of 16, exponent 0 leaves 10 unpadded, and
// 1 and 33 both grow to 64.
INSTANTIATE_TEST_SUITE_P(Strides, ConstQueueLayoutTest,
                         ::testing::Values(LayoutCase{4, 10, 2, 12}, LayoutCase{4, 16, 4, 16},
                                           LayoutCase{4, 10, 0, 10}, LayoutCase{3, 1, 6, 64},
                                           LayoutCase{2, 33, 5, 64}));

TEST(ConstQueueTest, BothRingsAreFirstInFirstOut)
{
    Queue queue(param_of(4, 8, 3));
    std::vector<uint8_t *> e = queue.take_all_free();
    ASSERT_EQ(e.size(), 4u);
    // The order 2, 0, 3 is neither rising nor falling, so a ring that sorted by address or worked
    // as a stack would fail. Element 1 stays with the test meanwhile.
    for (int i : {2, 0, 3})
        OSConstQueue_PutElementToFilledQueue(queue.get(), e[i]);
    for (int i : {2, 0, 3})
        EXPECT_EQ(OSConstQueue_GetElementFromFilledQueue(queue.get(), 0), e[i]);
    EXPECT_EQ(OSConstQueue_GetElementFromFilledQueue(queue.get(), 0), nullptr);

    // Given back out of order, after those still free: handed out as they came back.
    for (int i : {3, 1, 0, 2})
        OSConstQueue_PutElementToEmptyQueue(queue.get(), e[i]);
    EXPECT_EQ(OSConstQueue_GetElementFromEmptyQueue(queue.get(), 0), e[3]);
    EXPECT_EQ(OSConstQueue_GetElementFromEmptyQueue(queue.get(), 0), e[1]);
    // At this point e[0] and e[2] are still free, so e[3] has to queue up behind them although it
    // was the first to leave.
    OSConstQueue_PutElementToEmptyQueue(queue.get(), e[3]);
    EXPECT_EQ(queue.take_all_free(), (std::vector<uint8_t *>{e[0], e[2], e[3]}));
}

// A peek borrows the filled ring's unit and gives it back: any number of
// peeks leave the element for a take that does not wait.
TEST(ConstQueueTest, PeekGivesItsUnitBackForTheNextTake)
{
    const TOSConstQueueParam param = {2, 8, 2, nullptr, 0};
    Queue queue(param);
    auto *element = static_cast<uint8_t *>(OSConstQueue_GetElementFromEmptyQueue(queue.get(), 0));
    ASSERT_NE(element, nullptr);
    // Seven characters and the terminator fill the 8-byte element exactly, so each peeked copy is
    // a complete string.
    std::memcpy(element, "sample!", 8);
    ASSERT_EQ(OSConstQueue_PutElementToFilledQueue(queue.get(), element), 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        char copy[8] = {};
        EXPECT_EQ(OSConstQueue_PeekFilledElement(queue.get(), copy), 0);
        EXPECT_STREQ(copy, "sample!");
    }
    EXPECT_EQ(OSConstQueue_GetElementFromFilledQueue(queue.get(), 0), element);
    EXPECT_EQ(OSConstQueue_GetElementFromFilledQueue(queue.get(), 0), nullptr);
    // With the filled ring empty, a peek reports -1 instead of copying an element. The held
    // element then still fits back into the free ring.
    char copy[8] = {};
    EXPECT_EQ(OSConstQueue_PeekFilledElement(queue.get(), copy), -1);
    EXPECT_EQ(OSConstQueue_PutElementToEmptyQueue(queue.get(), element), 0);
}

TEST(ConstQueueTest, InitialContentStartsEveryElement)
{
    // Shorter than the 10-byte element: only the six supplied bytes are compared, and nothing is
    // claimed about the other four.
    const uint8_t init[6] = {1, 2, 3, 4, 5, 6};
    Queue queue(param_of(5, 10, 2, init, sizeof init));
    for (uint8_t *element : queue.take_all_free())
        EXPECT_EQ(std::memcmp(element, init, sizeof init), 0);
}

TEST(ConstQueueTest, ClearReturnsEveryElementInAddressOrderKeepingContent)
{
    // Clears once with nothing filled and once with three elements filled and one free, so both an
    // empty and a used filled ring are covered.
    for (int filled : {0, 3}) {
        SCOPED_TRACE(filled);
        Queue queue(param_of(4, 8, 3));
        const std::vector<uint8_t *> e = queue.take_all_free();
        for (int i = 0; i < 4; ++i)
            std::memset(e[i], 0x40 + i, 8);
        // Shuffle the rings first so that clearing has indices to reset.
        for (int i = 3; i >= 0; --i)
            OSConstQueue_PutElementToEmptyQueue(queue.get(), e[i]);
        // The free ring now runs 3, 2, 1, 0. With filled at 3, elements 3, 2 and 1 move over and
        // only e[0] stays free, yet the clear must bring back the order 0, 1, 2, 3.
        for (int i = 0; i < filled; ++i)
            OSConstQueue_PutElementToFilledQueue(queue.get(), OSConstQueue_GetElementFromEmptyQueue(queue.get(), 0));

        ASSERT_EQ(OSConstQueue_ClearElement(queue.get()), 0);
        EXPECT_EQ(OSConstQueue_GetElementFromFilledQueue(queue.get(), 0), nullptr);
        EXPECT_EQ(queue.take_all_free(), e);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(e[i][7], 0x40 + i);
    }
}

TEST(ConstQueueTest, ClearWakesAProducerWaitingForAFreeElement)
{
    Queue queue(param_of(2, 8, 3));
    const std::vector<uint8_t *> e = queue.take_all_free();
    // Moves both elements to the filled ring, which leaves the producer below nothing to take
    // until the clear.
    for (uint8_t *element : e)
        OSConstQueue_PutElementToFilledQueue(queue.get(), element);
    void *woken_with = nullptr;
    double waited = 0;
    std::thread producer([&] {
        const auto start = std::chrono::steady_clock::now();
        woken_with = OSConstQueue_GetElementFromEmptyQueue(queue.get(), 10000);
        waited = vxtest::elapsed_ms(start);
    });
    // Gives the producer time to start waiting. If it is late, its take simply finds the elements
    // already freed, so a slow start cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    OSConstQueue_ClearElement(queue.get());
    producer.join();
    // The clear restores address order, so the first taker gets the lowest element. The results
    // can be read without a lock because the thread has been joined.
    EXPECT_EQ(woken_with, e[0]);
    // Half of the 10 s time-out: a producer that slept through the clear would exceed it.
    EXPECT_LT(waited, 5000.0);
}

// The record's first fields, in their fixed order: holding the queue's own
// lock parks another thread between its semaphore unit and the ring.
struct ConstQueueRecordHead {
    // These fields must keep the order and width of the real record. Only the lock is read, and
    // the four words before it put it at byte offset 16.
    uint32_t dwTag, dwElementCount, dwElementSize, dwElementStride;
    TOSHandle hCriticalSection;
};

// The handle is the address of the record itself, so this works only while the queue exists. The
// lock remains the queue's property and must not be released by the caller.
TOSHandle lock_of(TOSHandle queue)
{
    return static_cast<ConstQueueRecordHead *>(queue)->hCriticalSection;
}

struct OvertakenCase {
    const char *name;
    // Runs on the reader's thread and returns true if the call produced no element.
    std::function<bool(TOSHandle)> came_back_empty;
    bool put_after_clear; // a new element arrives before the reader gets the lock
};

std::ostream &operator<<(std::ostream &out, const OvertakenCase &c)
{
    return out << c.name;
}

class ConstQueueOvertakenTest : public ::testing::TestWithParam<OvertakenCase> {};

TEST_P(ConstQueueOvertakenTest, ClearAfterTheUnitWasTakenGivesNothingAndKeepsThePoolWhole)
{
    Queue queue(param_of(3, 8, 3));
    // One of the three elements is filled, so exactly one unit is there for the reader to take.
    OSConstQueue_PutElementToFilledQueue(queue.get(), OSConstQueue_GetElementFromEmptyQueue(queue.get(), 0));
    ASSERT_EQ(OSCriticalSection_Enter(lock_of(queue.get())), 0);
    bool came_back_empty = false;
    double reader_ms = 0;
    std::thread reader([&] {
        const auto start = std::chrono::steady_clock::now();
        came_back_empty = GetParam().came_back_empty(queue.get());
        reader_ms = vxtest::elapsed_ms(start);
    });
    // The reader takes its unit at once and then waits for the lock held here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    OSConstQueue_ClearElement(queue.get());
    void *put = nullptr;
    // Still under the lock, a fresh element and its unit enter the filled ring. The reader, whose
    // own unit predates the clear, must not walk off with it.
    if (GetParam().put_after_clear) {
        put = OSConstQueue_GetElementFromEmptyQueue(queue.get(), 0);
        OSConstQueue_PutElementToFilledQueue(queue.get(), put);
    }
    // Only now can the reader go on, and it finds the ring as the clear and the optional put left
    // it.
    OSCriticalSection_Leave(lock_of(queue.get()));
    reader.join();
    EXPECT_TRUE(came_back_empty);
    // A reader still waiting for its unit at the clear would have waited out
    // its time-out (2 s for the take): this one was overtaken holding it.
    EXPECT_LT(reader_ms, 1500);
    // All three elements are free after the clear. If one was put again it sits in the filled
    // ring, which leaves two.
    EXPECT_EQ(queue.take_all_free().size(), put != nullptr ? 2u : 3u);
    if (put != nullptr) {
        EXPECT_EQ(OSConstQueue_GetElementFromFilledQueue(queue.get(), 0), put) << "the new element stays for the next taker";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ConstQueueOvertakenTest,
    ::testing::ValuesIn([] {
        // The 2000 ms time-out must stay well above both the 200 ms the reader is parked and the
        // 1500 ms limit in the test, or a plain time-out would look like being overtaken.
        const auto take = [](TOSHandle q) { return OSConstQueue_GetElementFromFilledQueue(q, 2000) == nullptr; };
        const auto peek = [](TOSHandle q) {
            uint8_t copy[8];
            return OSConstQueue_PeekFilledElement(q, copy) == -1;
        };
        // The names become part of the test names, so they may contain only letters, digits and
        // underscores.
        return std::vector<OvertakenCase>{{"Take", take, false},
                                          {"Peek", peek, false},
                                          {"TakeWithAPutAfterTheClear", take, true},
                                          {"PeekWithAPutAfterTheClear", peek, true}};
    }()),
    [](const ::testing::TestParamInfo<OvertakenCase> &info) { return std::string(info.param.name); });

// The lower bound proves that the call really waited. The upper one lies far above the time-out
// because a busy machine may wake a thread late.
struct TimeoutCase {
    const char *name;
    uint32_t timeout_ms;
    double at_least_ms;
    double at_most_ms;
    std::function<bool(TOSHandle, uint32_t)> fails;
};

std::ostream &operator<<(std::ostream &out, const TimeoutCase &c)
{
    return out << c.name << " with time-out " << c.timeout_ms << " ms";
}

class ConstQueueTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// Runs on a pool whose only element is held: both rings are empty.
TEST_P(ConstQueueTimeoutTest, WaitsItOutAndChangesNothing)
{
    const TimeoutCase c = GetParam();
    Queue queue(param_of(1, 8, 3));
    void *held = OSConstQueue_GetElementFromEmptyQueue(queue.get(), 0);
    ASSERT_NE(held, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.fails(queue.get(), c.timeout_ms));
    const double waited = vxtest::elapsed_ms(start);
    EXPECT_GE(waited, c.at_least_ms);
    EXPECT_LE(waited, c.at_most_ms);
    // The held element now makes a full trip through the filled ring. Had the failed call used up
    // a unit or moved a position, this take with zero time-out would not return the same element.
    OSConstQueue_PutElementToFilledQueue(queue.get(), held);
    EXPECT_EQ(OSConstQueue_GetElementFromFilledQueue(queue.get(), 0), held);
}

bool take_free_fails(TOSHandle q, uint32_t timeout)
{
    return OSConstQueue_GetElementFromEmptyQueue(q, timeout) == nullptr;
}

bool take_filled_fails(TOSHandle q, uint32_t timeout)
{
    return OSConstQueue_GetElementFromFilledQueue(q, timeout) == nullptr;
}

// Peek has no time-out argument, so the second parameter is ignored and merely fits the common
// signature. The buffer matches the 8-byte elements of the test and must come back untouched by a
// failed peek.
bool peek_fails(TOSHandle q, uint32_t)
{
    uint8_t copy[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const bool failed = OSConstQueue_PeekFilledElement(q, copy) == -1;
    for (uint8_t byte : copy)
        EXPECT_EQ(byte, 0xEE);
    return failed;
}

// The peek row expects at least 1 ms, since a peek on an empty ring waits briefly by itself. The
// case names repeat and contain spaces, so the tests keep their default numbering.
INSTANTIATE_TEST_SUITE_P(Bounds, ConstQueueTimeoutTest,
                         ::testing::Values(TimeoutCase{"free take", 0, 0.0, 1000.0, take_free_fails},
                                           TimeoutCase{"free take", 50, 50.0, 2500.0, take_free_fails},
                                           TimeoutCase{"filled take", 0, 0.0, 1000.0, take_filled_fails},
                                           TimeoutCase{"filled take", 50, 50.0, 2500.0, take_filled_fails},
                                           TimeoutCase{"peek", 1, 1.0, 1000.0, peek_fails}));

TEST(ConstQueueLifecycle, ReleaseNullsTheHandleAndAcceptsNullTwice)
{
    TOSHandle queue = nullptr;
    const TOSConstQueueParam param = param_of(2, 8, 3);
    ASSERT_EQ(OSConstQueue_Initial(&queue, &param), 0);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(OSConstQueue_Release(&queue), 0);
    EXPECT_EQ(queue, nullptr);
    // The handle is null by now, which counts as success, just as a null pointer in place of the
    // handle's address does.
    EXPECT_EQ(OSConstQueue_Release(&queue), 0);
    EXPECT_EQ(OSConstQueue_Release(nullptr), 0);
}

// Two results are told apart: 2 for sizes and alignments that cannot be provided, and -1 for
// initial content that does not fit an element.
struct RefusalCase {
    const char *name;
    TOSConstQueueParam param;
    int32_t result;
};

std::ostream &operator<<(std::ostream &out, const RefusalCase &c)
{
    return out << c.name;
}

class ConstQueueRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ConstQueueRefusalTest, RefusedWithANullHandle)
{
    const RefusalCase c = GetParam();
    // A non-null marker that is never dereferenced: reading null afterwards shows that the refusal
    // itself wrote the handle.
    TOSHandle queue = reinterpret_cast<TOSHandle>(0x1);
    EXPECT_EQ(OSConstQueue_Initial(&queue, &c.param), c.result);
    EXPECT_EQ(queue, nullptr);
}

// Larger than the 11 bytes one case announces, so that the announced size stays within the array.
const uint8_t kInit[16] = {};

// Each size case crosses 2^32 at a different step. 0xFFFFFFFF rounded up to 16 gives 2^32, and so
// does 0x10000 times 0x10000. 0xFFFFF000 is already a multiple of 4096 and fits, but 4096 more for
// alignment reaches 2^32. With 0x80000000 one-byte elements the storage fits and the rings do not.
INSTANTIATE_TEST_SUITE_P(
    Parameters, ConstQueueRefusalTest,
    ::testing::Values(RefusalCase{"AlignmentExponent32", param_of(1, 8, 32), 2},
                      RefusalCase{"AlignmentExponent255", param_of(1, 8, 255), 2},
                      RefusalCase{"RingsBeyond32Bits", param_of(0x80000000u, 1, 0), 2},
                      RefusalCase{"StrideBeyond32Bits", param_of(1, 0xFFFFFFFFu, 4), 2},
                      RefusalCase{"StorageBeyond32Bits", param_of(0x10000, 0x10000, 0), 2},
                      RefusalCase{"StoragePlusAlignmentBeyond32Bits", param_of(1, 0xFFFFF000u, 12), 2},
                      RefusalCase{"InitialContentLargerThanElement", param_of(2, 10, 0, kInit, 11), -1}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

TEST(ConstQueueLifecycle, InitialContentSizeIsIgnoredWithoutContent)
{
    // 1000 exceeds the 10-byte element, but without a content pointer the size is not checked,
    // unlike in the last refusal case.
    Queue queue(param_of(2, 10, 0, nullptr, 1000));
    EXPECT_NE(queue.get(), nullptr);
}

TEST(ConstQueueLifecycle, HeapExhaustionGivesTwoAndLeaksNothing)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    // The marker lets the check below tell a handle that was left alone from one that was set to
    // null.
    TOSHandle queue = reinterpret_cast<TOSHandle>(0x1);
    const TOSConstQueueParam param = param_of(4, 24, 4);
    const int allocations = vxtest::for_each_allocation_failure(
        [&] { return OSConstQueue_Initial(&queue, &param); },
        [&](int n, int result, int leaked) {
            SCOPED_TRACE(n);
            EXPECT_EQ(result, 2);
            // Without the record the handle is left as it was; after it, null.
            EXPECT_EQ(queue, n == 1 ? reinterpret_cast<TOSHandle>(0x1) : nullptr);
            EXPECT_EQ(leaked, 0);
        },
        [&] { OSConstQueue_Release(&queue); });
    EXPECT_EQ(allocations, 5); // record and rings, elements, two semaphores, lock
}

// Producers fill elements from the pool and consumers check and scribble over
// them, with a bystander peeking; stop elements end the consumers.
using vxtest::StressCase;

class ConstQueueStressTest : public ::testing::TestWithParam<StressCase> {};

// Producer numbers start at 0 and stay below the number of producers, so no real item carries this
// one.
constexpr uint32_t kStop = 0xFFFFFFFFu;

// 4 + 4 + 48 + 4 = 60 bytes without padding. With the 16-byte alignment used below, each item
// occupies a stride of 64.
struct Item {
    uint32_t producer, sequence;
    uint8_t payload[48];
    uint32_t checksum;
};

// Covers all fields except the checksum itself. Multiplying before each addition makes the
// position of a byte count, so swapped bytes are noticed as well as changed ones. The unsigned
// arithmetic wraps at 2^32 by definition.
uint32_t checksum_of(const Item &item)
{
    uint32_t sum = item.producer * 31 + item.sequence;
    for (uint8_t byte : item.payload)
        sum = sum * 131 + byte;
    return sum;
}

// Builds the item locally and copies it in one go. No lock is needed as long as the caller holds
// the element, between its take and its put. Payload bytes wrap at 256: producer 2, sequence 5,
// index 3 gives 14 + 5 + 3 = 22.
void fill(void *element, uint32_t producer, uint32_t sequence)
{
    Item item{producer, sequence, {}, 0};
    for (size_t i = 0; i < sizeof item.payload; ++i)
        item.payload[i] = uint8_t(producer * 7 + sequence + i);
    item.checksum = checksum_of(item);
    std::memcpy(element, &item, sizeof item);
}

TEST_P(ConstQueueStressTest, NothingLostDuplicatedOrReordered)
{
    // A deadlock would hang the threads: bounded in a child.
    VX_EXPECT_FINISHES_WITHIN(60, {
        const StressCase c = GetParam();
        const uint32_t per_producer = vxtest::kThreadSanitizer ? 1000 : 10000;
        Queue queue(param_of(6, sizeof(Item), 4));
        std::atomic<bool> failed{false};
        std::atomic<bool> consumers_done{false};

        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; ++p)
            producers.emplace_back([&, p] {
                // The shared flag ends the other producers early once any thread has given up,
                // instead of letting each run into its own time-out.
                for (uint32_t s = 0; s < per_producer && !failed; ++s) {
                    void *element = OSConstQueue_GetElementFromEmptyQueue(queue.get(), 5000);
                    if (element == nullptr) {
                        failed = true;
                        return;
                    }
                    fill(element, p, s);
                    OSConstQueue_PutElementToFilledQueue(queue.get(), element);
                }
            });

        std::vector<std::vector<Item>> received(c.consumers);
        std::vector<std::thread> consumers;
        for (int k = 0; k < c.consumers; ++k)
            consumers.emplace_back([&, k] {
                for (;;) {
                    void *element = OSConstQueue_GetElementFromFilledQueue(queue.get(), 5000);
                    if (element == nullptr) {
                        failed = true;
                        return;
                    }
                    Item item;
                    // The copy has to come before the put: once the element is free again, a
                    // producer may overwrite it at once. The scribble makes a peek of an element
                    // already taken show up as a bad checksum.
                    std::memcpy(&item, element, sizeof item);
                    std::memset(element, 0xA5, sizeof item);
                    OSConstQueue_PutElementToEmptyQueue(queue.get(), element);
                    // Tested only after the element went back, so stop elements return to the pool
                    // too and the final count of six holds.
                    if (item.producer == kStop)
                        return;
                    // Each consumer appends only to its own list, and the lists are read after the
                    // join, so they need no lock.
                    received[k].push_back(item);
                }
            });

        std::atomic<uint32_t> malformed_peeks{0};
        std::thread bystander([&] {
            while (!consumers_done) {
                Item item;
                // An empty ring is no error here. A copy torn by a concurrent take or refill would
                // fail its checksum, while stop elements carry a valid one and pass.
                if (OSConstQueue_PeekFilledElement(queue.get(), &item) == 0 && item.checksum != checksum_of(item))
                    ++malformed_peeks;
                std::this_thread::yield();
            }
        });

        for (auto &t : producers)
            t.join();
        for (int k = 0; k < c.consumers && !failed; ++k) {
            // The producers have been joined, so first-in-first-out order puts the stop elements
            // behind all real items. One per consumer is enough because a consumer leaves after
            // its first. The pool may be fully in use at this moment, hence the wait.
            void *element = OSConstQueue_GetElementFromEmptyQueue(queue.get(), 5000);
            if (element == nullptr) {
                failed = true;
                break;
            }
            fill(element, kStop, 0);
            OSConstQueue_PutElementToFilledQueue(queue.get(), element);
        }
        for (auto &t : consumers)
            t.join();
        consumers_done = true;
        bystander.join();

        ASSERT_FALSE(failed) << "a thread waited 5 s for an element";
        EXPECT_EQ(malformed_peeks, 0u);
        EXPECT_EQ(queue.take_all_free().size(), 6u) << "the pool lost or gained elements";
        std::vector<std::vector<uint8_t>> seen(c.producers, std::vector<uint8_t>(per_producer, 0));
        for (int k = 0; k < c.consumers; ++k) {
            // Starts at -1 so that sequence 0 passes, in a signed 64-bit type so that the
            // comparison is right. Gaps are allowed, as several consumers share one producer's
            // items: one may see 0, 3, 7, but never 3 after 7.
            std::vector<int64_t> last(c.producers, -1);
            for (const Item &item : received[k]) {
                ASSERT_EQ(item.checksum, checksum_of(item));
                // Both bounds are asserted before the values serve as indices into the tables.
                ASSERT_LT(item.producer, uint32_t(c.producers));
                ASSERT_LT(item.sequence, per_producer);
                ++seen[item.producer][item.sequence];
                ASSERT_GT(int64_t{item.sequence}, last[item.producer]) << "producer " << item.producer;
                last[item.producer] = item.sequence;
            }
        }
        for (int p = 0; p < c.producers; ++p)
            for (uint32_t s = 0; s < per_producer; ++s)
                ASSERT_EQ(seen[p][s], 1) << "producer " << p << " element " << s;
    });
}

INSTANTIATE_TEST_SUITE_P(Threads, ConstQueueStressTest,
                         ::testing::Values(StressCase{"OneConsumer", 4, 1}, StressCase{"FourConsumers", 4, 4}),
                         [](const ::testing::TestParamInfo<StressCase> &info) { return std::string(info.param.name); });

TEST(ConstQueueDeathTest, PuttingAnElementTwiceOverfillsTheRingAndStops)
{
    // In this style the child runs the test again from its start up to the statement, rather than
    // continuing from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Queue queue(param_of(1, 8, 3));
    void *element = OSConstQueue_GetElementFromEmptyQueue(queue.get(), 0);
    ASSERT_NE(element, nullptr);
    // The first put brings the count from 0 to 1, the capacity of this pool; the second finds 1 <
    // 1 false and stops. This happens in a child process, so here the element is still held and
    // the filled ring can be tried the same way.
    EXPECT_DEATH(
        {
            OSConstQueue_PutElementToEmptyQueue(queue.get(), element);
            OSConstQueue_PutElementToEmptyQueue(queue.get(), element);
        },
        vxtest::assertion_report("oscqueue", "OSConstQueue_PutElementToEmptyQueue",
                                 "((TOSConstQueueInfo *)hObject)->dwEmptyCount < "
                                 "((TOSConstQueueInfo *)hObject)->dwElementCount"));
    EXPECT_DEATH(
        {
            OSConstQueue_PutElementToFilledQueue(queue.get(), element);
            OSConstQueue_PutElementToFilledQueue(queue.get(), element);
        },
        vxtest::assertion_report("oscqueue", "OSConstQueue_PutElementToFilledQueue",
                                 "((TOSConstQueueInfo *)hObject)->dwFullCount < "
                                 "((TOSConstQueueInfo *)hObject)->dwElementCount"));
}

// A damaged record: the filled count reads 0 while the filled ring's
// semaphore still has the unit of an element. The count is found as the one
// word of the record that a put raises to 1 and the take brings back to 0,
// so the test needs no copy of the record's layout.
uint32_t *filled_count_of(TOSHandle queue)
{
    constexpr int kWords = 24;  // the record and more, inside its block
    auto *words = static_cast<uint32_t *>(queue);
    auto snapshot = [&] { return std::vector<uint32_t>(words, words + kWords); };
    void *element = OSConstQueue_GetElementFromEmptyQueue(queue, 0);
    // Taken after the element has left the free ring, so that the next snapshot differs from this
    // one only by the put. The filled ring must be empty on entry, or the count would not start at
    // 0.
    const std::vector<uint32_t> before = snapshot();
    OSConstQueue_PutElementToFilledQueue(queue, element);
    const std::vector<uint32_t> filled = snapshot();
    OSConstQueue_PutElementToEmptyQueue(queue, OSConstQueue_GetElementFromFilledQueue(queue, 0));
    const std::vector<uint32_t> taken = snapshot();
    uint32_t *found = nullptr;
    for (int i = 0; i < kWords; ++i) {
        // A ring position that moves on with the put would still read 1 after the take, so it
        // fails the third condition. Without a match the result stays null, which the caller has
        // to check.
        if (before[i] == 0 && filled[i] == 1 && taken[i] == 0) {
            EXPECT_EQ(found, nullptr) << "two candidates for the filled count";
            found = words + i;
        }
    }
    return found;
}

// The function name serves twice, as the test's name and as the name expected in the assertion
// report. The call is a plain function pointer, so its lambda cannot capture anything.
struct BrokenCountCase {
    const char *function;
    void (*call)(TOSHandle);
};

std::ostream &operator<<(std::ostream &out, const BrokenCountCase &c)
{
    return out << c.function;
}

// Target for the peek, reachable from a lambda without captures and as large as the 16-byte
// elements of the test that uses it.
uint8_t g_copy[16];

const BrokenCountCase kBrokenCountCases[] = {
    {"OSConstQueue_GetElementFromFilledQueue", [](TOSHandle q) { OSConstQueue_GetElementFromFilledQueue(q, 0); }},
    {"OSConstQueue_PeekFilledElement", [](TOSHandle q) { OSConstQueue_PeekFilledElement(q, g_copy); }},
};

class ConstQueueBrokenCountDeathTest : public ::testing::TestWithParam<BrokenCountCase> {};

TEST_P(ConstQueueBrokenCountDeathTest, StopsInsteadOfHandingOutAWrongElement)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Queue queue(param_of(4, 16, 3));
    uint32_t *count = filled_count_of(queue.get());
    ASSERT_NE(count, nullptr);
    // Puts one element so that its unit is available. Without a unit the call would find nothing
    // and return before it reached the count.
    ASSERT_EQ(OSConstQueue_PutElementToFilledQueue(queue.get(), OSConstQueue_GetElementFromEmptyQueue(queue.get(), 0)),
              0);
    ASSERT_EQ(*count, 1u);
    // The count is zeroed inside the child, so the record in this process stays intact for the
    // release at the end of the test.
    EXPECT_DEATH(
        {
            *count = 0;
            GetParam().call(queue.get());
        },
        vxtest::assertion_report("oscqueue", GetParam().function, "((TOSConstQueueInfo *)hObject)->dwFullCount > 0"));
}

INSTANTIATE_TEST_SUITE_P(FilledRing, ConstQueueBrokenCountDeathTest, ::testing::ValuesIn(kBrokenCountCases),
                         [](const auto &info) { return std::string(info.param.function); });

} // namespace
