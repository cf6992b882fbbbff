/*
 * Exercises the OSVarQueue calls through GoogleTest: variable-sized elements are placed in one
 * circular buffer and go from allocated to filled to taken to given back. The early tests pin down
 * exact word positions, sizes, counts and refusals using a small wrapper that turns element
 * addresses into word indices. Later ones hand the queue stale, misplaced or damaged elements, and
 * a table checks Put calls against element states. Random operations are then compared with a
 * separate model, and finally two producers and two consumers share one queue, with the records
 * checked for content, order and single delivery.
 */
#include <vantrix.h>

#include "fault_malloc.h"
#include "testing.h"
#include "varqueue_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Put into a size variable before a take, so a test can tell whether the call wrote to it: a
// refused take has to leave this value in place.
constexpr uint32_t kUntouched = 0xDEADBEEF;
// Differs from 0 and -1, the results the tests expect from a Put, so a null element from a failed
// step shows up as a mismatch and is not mistaken for a refusal by the queue.
constexpr int32_t kNoElement = -100;

// One queue for one test. Positions are word indices read back from element
// addresses: the first element placed after creation stands at 0.
class Queue {
public:
    // The caller supplies the header length because it depends on the alignment: three words,
    // rounded up to the alignment unit. That is 3 words at exponent 2, 4 at exponents 3 and 4, and
    // 8 at exponent 5. A wrong value shifts what word() and at() address.
    Queue(const TOSVarQueueParam &param, uint32_t header_words) : header_words_(header_words)
    {
        EXPECT_EQ(OSVarQueue_Initial(&handle_, &param), 0);
    }
    ~Queue() { OSVarQueue_Release(&handle_); }
    // The destructor releases the handle, so a copy would release the same queue a second time.
    Queue(const Queue &) = delete;
    Queue &operator=(const Queue &) = delete;

    TOSHandle handle() const { return handle_; }

    // The first successful call also fixes base_, relying on a new queue placing its first element
    // with its header at word 0. Until then position(), at() and word() have nothing to count
    // from, so each test must place an element before using them.
    void *get(uint32_t size)
    {
        void *element = OSVarQueue_GetElementFromEmptyQueue(handle_, size);
        if (element != nullptr && base_ == nullptr)
            base_ = static_cast<uint32_t *>(element) - header_words_;
        return element;
    }
    // The position of a new element, or -1 when refused.
    int64_t place(uint32_t size)
    {
        void *element = get(size);
        return element == nullptr ? -1 : position(element);
    }
    // Gives the index of the element's header, not of its data. With 3 header words, a data
    // address 12 words after the base gives 12 - 3 = 9.
    int64_t position(const void *element) const
    {
        return static_cast<const uint32_t *>(element) - base_ - header_words_;
    }
    void *at(uint32_t position) const { return base_ + position + header_words_; }
    uint32_t *word(uint32_t position) const { return base_ + position; }

    // A null element, left by a failed step before, is not handed on.
    int32_t fill(void *element)
    {
        return element == nullptr ? kNoElement : OSVarQueue_PutElementToFilledQueue(handle_, element);
    }
    void *take(uint32_t *size) { return OSVarQueue_GetElementFromFilledQueue(handle_, size); }
    int32_t give_back(void *element)
    {
        return element == nullptr ? kNoElement : OSVarQueue_PutElementToEmptyQueue(handle_, element);
    }
    int32_t empty_count() const { return OSVarQueue_GetEmptyQueueCount(handle_); }
    int32_t filled_count() const { return OSVarQueue_GetFilledQueueCount(handle_); }

    // Places, fills and takes one element, which must be the next to take.
    void *taken(uint32_t size)
    {
        void *element = get(size);
        EXPECT_NE(element, nullptr) << "size " << size;
        if (element == nullptr)
            return nullptr;
        // The checks do not stop the helper, so a failed fill or take is reported here and the
        // caller still receives the element.
        EXPECT_EQ(fill(element), 0);
        uint32_t reported = kUntouched;
        EXPECT_EQ(take(&reported), element);
        EXPECT_EQ(reported, size);
        return element;
    }

private:
    TOSHandle handle_ = nullptr;
    uint32_t header_words_;
    // Start of the queue's buffer, learned from the first element and kept across a clear, which
    // begins placing at the same word again.
    uint32_t *base_ = nullptr;
};

// Gives the buffer size directly, so no maximum element size is needed. Leaving element_count at 0
// does not stop placements; the empty count then simply starts at 0 and goes negative.
TOSVarQueueParam sized(uint32_t buffer_size, uint32_t align_bits, uint32_t element_count = 0)
{
    return TOSVarQueueParam{buffer_size, element_count, 0, align_bits};
}

// A buffer size of 0 makes the queue work out its own: the count times header plus rounded maximum
// size, plus one alignment unit for the end marker. For 4 elements of 8 bytes at exponent 2 that
// is 4 * (12 + 8) + 4 = 84 bytes, or 21 words.
TOSVarQueueParam derived(uint32_t element_count, uint32_t max_element_size, uint32_t align_bits)
{
    return TOSVarQueueParam{0, element_count, max_element_size, align_bits};
}

// Lets failure messages and traces show the parameters by field; without it GoogleTest would print
// a struct like this as raw bytes.
std::ostream &operator<<(std::ostream &os, const TOSVarQueueParam &p)
{
    return os << "{buffer " << p.dwBufferSize << ", count " << p.dwElementCount << ", max "
              << p.dwMaxElementSize << ", align bits " << p.dwAlignBits << "}";
}

// ---------------------------------------------------------------- geometry

struct GeometryCase {
    const char *name;
    TOSVarQueueParam param;
    uint32_t header_words;
    uint32_t place_size;    // placed place_count times, back to back
    uint32_t place_count;
    // Distance between the headers of neighbouring elements. At exponent 3, 20 bytes round up to
    // 24, or 6 words, and the 4 header words make 10.
    uint32_t stride_words;  // header plus rounded data
    // The whole buffer less one header and one end marker. For 25 words at exponent 2 that is 25 -
    // 3 - 1 = 21 words, or 84 bytes.
    int64_t largest;        // largest single element a new queue takes; -1: none
};

std::ostream &operator<<(std::ostream &os, const GeometryCase &c) { return os << c.name; }

// Each row is chosen so that place_count elements leave exactly one alignment unit. In the
// 100-byte rows, six elements of 4 words end at word 24 and the 25th is the end marker. In the
// last row 1 byte rounds up to 2 words, less than the 4-word header, so even size 0 is refused.
const GeometryCase kGeometryCases[] = {
    {"bits2_derived_4x8_is_21_words", derived(4, 8, 2), 3, 8, 4, 5, 68},
    {"bits3_derived_4x20_is_42_words", derived(4, 20, 3), 4, 20, 4, 10, 144},
    {"bits2_buffer100_is_25_words", sized(100, 2), 3, 1, 6, 4, 84},
    {"bits0_acts_as_bits2", sized(100, 0), 3, 1, 6, 4, 84},
    {"bits1_acts_as_bits2", derived(4, 8, 1), 3, 8, 4, 5, 68},
    {"bits4_derived_3x16_is_28_words", derived(3, 16, 4), 4, 16, 3, 8, 80},
    {"bits5_derived_2x40_is_56_words", derived(2, 40, 5), 8, 40, 2, 24, 160},
    {"bits3_buffer1_is_too_small_for_any", sized(1, 3), 4, 0, 0, 4, -1},
};

class VarQueueGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(VarQueueGeometryTest, PlacesBackToBackThenRefusesAnySizeWhileTheFirstIsOut)
{
    const GeometryCase &c = GetParam();
    Queue q(c.param, c.header_words);
    // Exponents 0 and 1 are raised to 2, so the unit is never below 4 bytes, the size of a header
    // word.
    const uintptr_t unit = uintptr_t{1} << (c.param.dwAlignBits < 2 ? 2 : c.param.dwAlignBits);
    for (uint32_t i = 0; i < c.place_count; ++i) {
        void *element = q.get(c.place_size);
        ASSERT_NE(element, nullptr) << "element " << i;
        EXPECT_EQ(q.position(element), int64_t{i} * c.stride_words);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(element) % unit, 0u);
    }
    // Size 0 still needs a header, and only the end marker's unit is left, so it has to be refused
    // like the others.
    for (uint32_t size : {0u, 1u, c.place_size})
        EXPECT_EQ(q.get(size), nullptr) << "size " << size;
    // The subtraction is unsigned and the cast brings it back to a signed count: a queue created
    // with count 0 that has placed 6 elements reports -6.
    EXPECT_EQ(q.empty_count(), static_cast<int32_t>(c.param.dwElementCount - c.place_count));
    EXPECT_EQ(q.filled_count(), 0);
}

TEST_P(VarQueueGeometryTest, LargestElementLeavesOnlyItsEndMarker)
{
    const GeometryCase &c = GetParam();
    if (c.largest >= 0) {
        Queue fits(c.param, c.header_words);
        EXPECT_EQ(fits.place(static_cast<uint32_t>(c.largest)), 0);
    }
    Queue too_big(c.param, c.header_words);
    // One byte more takes another whole unit: 69 bytes round to 18 words, and with header and end
    // marker need 22 of the 21 available. Where largest is -1 this asks for size 0, the smallest
    // request there is.
    EXPECT_EQ(too_big.get(static_cast<uint32_t>(c.largest + 1)), nullptr);
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, which limits what the name field may hold.
INSTANTIATE_TEST_SUITE_P(Cases, VarQueueGeometryTest, ::testing::ValuesIn(kGeometryCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- creation

struct RefusalCase {
    const char *why;
    TOSVarQueueParam param;
};

std::ostream &operator<<(std::ostream &os, const RefusalCase &c) { return os << c.why << " " << c.param; }

TEST(VarQueueCreation, RefusesWithTwoAndANullHandle)
{
    // Several rows sit right at the limit. One element of 0xFFFFFFF0 bytes plus a 12-byte header
    // and a 4-byte end marker comes to exactly 2^32. 0xFFFFFFFC is already a multiple of 4 and
    // needs no rounding, so that row can only be refused for what is added to the buffer.
    const RefusalCase cases[] = {
        {"alignment exponent 31", sized(64, 31)},
        {"alignment exponent 32", sized(64, 32)},
        {"alignment exponent 0xFFFFFFFF", sized(64, 0xFFFFFFFF)},
        {"buffer size rounds beyond 32 bits", sized(0xFFFFFFFF, 2)},
        {"buffer size rounds beyond 32 bits at 8", sized(0xFFFFFFF9, 3)},
        {"derived size beyond 32 bits", derived(0x10000, 0x10000, 2)},
        {"derived size beyond 64 bits unless checked", derived(0xFFFFFFFF, 0xFFFFFFFF, 5)},
        {"one element just beyond 32 bits", derived(1, 0xFFFFFFF0, 2)},
        {"block with its alignment beyond 32 bits", sized(0xFFFFFFFC, 2)},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c);
        // Starts as a non-null value, so the null check below proves that the failing call itself
        // cleared the handle.
        TOSHandle handle = reinterpret_cast<TOSHandle>(0x1);
        EXPECT_EQ(OSVarQueue_Initial(&handle, &c.param), 2);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST(VarQueueCreation, HeapExhaustionReleasesWhatWasMade)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    const TOSVarQueueParam param = derived(4, 8, 2);
    TOSHandle handle = reinterpret_cast<TOSHandle>(0x1);
    // The first callable is the creation under test, the second checks each failed attempt, and
    // the last releases the queue made once creation succeeds. The returned count is compared
    // below, so an allocation added to or removed from creation needs that number changed too.
    const int allocations = vxtest::for_each_allocation_failure(
        [&] { return OSVarQueue_Initial(&handle, &param); },
        [&](int n, int result, int leaked) {
            SCOPED_TRACE(n);
            EXPECT_EQ(result, 2);
            EXPECT_EQ(handle, nullptr);
            EXPECT_EQ(leaked, 0);
        },
        [&] { OSVarQueue_Release(&handle); });
    EXPECT_EQ(allocations, 3) << "record, buffer and critical section";
}

TEST(VarQueueCreation, ReleaseNullsTheHandleAndAcceptsNullTwice)
{
    const TOSVarQueueParam param = sized(100, 2);
    TOSHandle handle = nullptr;
    ASSERT_EQ(OSVarQueue_Initial(&handle, &param), 0);
    // Leaves an element allocated on purpose: Release must succeed while an element is still out.
    ASSERT_NE(OSVarQueue_GetElementFromEmptyQueue(handle, 8), nullptr);
    EXPECT_EQ(OSVarQueue_Release(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(OSVarQueue_Release(&handle), 0);
    EXPECT_EQ(OSVarQueue_Release(nullptr), 0);
}

// ---------------------------------------------------------------- requests

TEST(VarQueueRequest, ReportsTheRequestedSizeAndTakesTheRoundedWords)
{
    struct Case {
        uint32_t align_bits, size, header_words, next_position;
    };
    // The next position is the header plus the rounded data. At exponent 4, 17 bytes round to 32,
    // or 8 words, and with 4 header words the next element stands at 12. The size reported by the
    // take stays 17, which taken() checks.
    const Case cases[] = {{2, 5, 3, 5}, {2, 0, 3, 3}, {2, 4, 3, 4}, {3, 5, 4, 6}, {4, 17, 4, 12}, {5, 33, 8, 24}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "bits " << c.align_bits << " size " << c.size);
        Queue q(sized(1024, c.align_bits), c.header_words);
        void *element = q.taken(c.size);
        EXPECT_EQ(q.position(element), 0);
        EXPECT_EQ(q.place(1), c.next_position);
    }
}

TEST(VarQueueRequest, SizeOfTwoToTheThirtyOrMoreIsRefusedWithNothingChanged)
{
    for (uint32_t align_bits : {2u, 5u}) {
        // The last two values would wrap to 0 if rounded in 32 bits: 0xFFFFFFFD at unit 4 and
        // 0xFFFFFFE1 at unit 32. Without a check before rounding, a huge request could pass as an
        // empty one.
        for (uint32_t size : {0x40000000u, 0x40000001u, 0xFFFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFE1u}) {
            SCOPED_TRACE(::testing::Message() << "bits " << align_bits << " size " << size);
            const uint32_t header_words = align_bits == 2 ? 3 : 8;
            Queue q(sized(4096, align_bits, 2), header_words);
            ASSERT_EQ(q.place(0), 0);
            EXPECT_EQ(q.get(size), nullptr);
            EXPECT_EQ(q.empty_count(), 1);
            // The empty element placed before takes only its header, so the next one directly
            // after it shows that the refusal did not move the end position.
            EXPECT_EQ(q.place(0), header_words);
        }
    }
}

TEST(VarQueueRequest, SizeZeroElementsCycleRoundTheBufferForever)
{
    Queue q(sized(100, 2, 1), 3);
    int64_t expected = 0;
    // One lap has the eight positions 0, 3, up to 21, so 100 cycles go round the buffer twelve
    // times and stop half way through the next lap.
    for (int i = 0; i < 100; ++i) {
        void *element = q.taken(0);
        ASSERT_EQ(q.position(element), expected) << "cycle " << i;
        ASSERT_EQ(q.give_back(element), 0);
        EXPECT_EQ(q.empty_count(), 1);
        // 25 words: the element at 21 has the last word as its end marker.
        expected = expected == 21 ? 0 : expected + 3;
    }
}

TEST(VarQueueRequest, WrapsToTheStartWhenTheEndIsShortAndTheStartHasRoom)
{
    Queue q(sized(100, 2), 3);
    // Each 24-byte element takes 3 + 6 = 9 words, so a and b end at word 18 and 6 words remain
    // before the end marker. The 16-byte request needs 7, which only the 9 words freed by a can
    // hold.
    void *a = q.taken(24);
    void *b = q.taken(24);
    ASSERT_EQ(q.position(b), 9);
    ASSERT_EQ(q.give_back(a), 0);
    void *wrapped = q.get(16);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(q.position(wrapped), 0);
    ASSERT_EQ(q.fill(wrapped), 0);
    uint32_t size = kUntouched;
    // b is still out at word 9, so this take also shows that the consumer side follows the order
    // across the wrap back to word 0.
    EXPECT_EQ(q.take(&size), wrapped);
    EXPECT_EQ(size, 16u);
}

TEST(VarQueueRequest, FullyGivenBackQueueKeepsItsPositions)
{
    struct Case {
        uint32_t size;
        int64_t position;
    };
    // 25 words, one 40-byte element cycled: the end position is 13.
    const Case cases[] = {{24, 13}, {36, 0}, {48, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size);
        Queue q(sized(100, 2), 3);
        ASSERT_EQ(q.give_back(q.taken(40)), 0);
        EXPECT_EQ(q.place(c.size), c.position);
    }
}

// ---------------------------------------------------------------- order

TEST(VarQueueOrder, ConsumersGetPlacementOrderWhateverTheFillOrder)
{
    Queue q(sized(256, 2), 3);
    void *a = q.get(8);
    void *b = q.get(12);
    ASSERT_EQ(q.fill(b), 0);
    uint32_t size = kUntouched;
    // a was placed first and is not filled yet, so it holds back b, which is. The refused take
    // must leave size unwritten.
    EXPECT_EQ(q.take(&size), nullptr);
    EXPECT_EQ(size, kUntouched);
    ASSERT_EQ(q.fill(a), 0);
    EXPECT_EQ(q.filled_count(), 2);
    EXPECT_EQ(q.take(&size), a);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(q.take(&size), b);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(q.take(&size), nullptr);
    EXPECT_EQ(q.filled_count(), 0);
}

// ---------------------------------------------------------------- give-back

TEST(VarQueueGiveBack, EarlyGiveBackCountsAtOnceButItsWordsWaitForTheOldest)
{
    Queue q(sized(100, 2, 4), 3);
    void *a = q.taken(4);
    void *b = q.taken(4);
    void *c = q.taken(4);
    // Needs 3 + 9 = 12 words and ends at 24, so the buffer is full up to its end marker and a
    // later placement depends on what is given back.
    ASSERT_EQ(q.place(36), 12);
    ASSERT_EQ(q.give_back(b), 0);
    EXPECT_EQ(q.empty_count(), 1);
    EXPECT_EQ(q.get(0), nullptr) << "b's words stay behind the oldest element";
    ASSERT_EQ(q.give_back(a), 0);
    // The oldest position passes over b to c: eight words before it are free.
    EXPECT_EQ(q.place(16), 0);
    EXPECT_EQ(q.give_back(c), 0);
    EXPECT_EQ(q.empty_count(), 2);
}

TEST(VarQueueGiveBack, NeighboursGivenBackEarlyKeepTheChainExact)
{
    // a, b and c take 4 words each and d takes 7, so the end position is 19.
    Queue q(sized(100, 2), 3);
    void *a = q.taken(4);
    void *b = q.taken(4);
    void *c = q.taken(4);
    void *d = q.taken(16);
    ASSERT_EQ(q.position(d), 12);
    // b and c are given back while a is still the oldest. When a follows, the oldest position has
    // to pass over both to d, and then over d to the end.
    for (void *element : {b, c, a, d})
        ASSERT_EQ(q.give_back(element), 0);
    // Nothing is out and the end position is 19: room for 16 words at 0.
    EXPECT_EQ(q.place(48), 0);
}

TEST(VarQueueGiveBack, NewestGivenBackEarlyThenAWrapKeepsTheChainExact)
{
    Queue q(sized(100, 2, 8), 3);
    void *first = q.taken(40);
    void *a = q.taken(0);
    void *b = q.taken(0);
    ASSERT_EQ(q.position(b), 16);
    ASSERT_EQ(q.give_back(first), 0);
    // b is the newest element and a, before it, is still out. Its words therefore cannot be reused
    // yet, and the next placement has to link correctly past an element already given back.
    ASSERT_EQ(q.give_back(b), 0);
    // Six words at the end, thirteen before a: the next element wraps.
    void *wrapped = q.taken(16);
    ASSERT_EQ(q.position(wrapped), 0);
    ASSERT_EQ(q.give_back(a), 0);
    // The oldest position is now the wrapped element, so 18 words follow it.
    EXPECT_EQ(q.place(40), 7);
    EXPECT_EQ(q.give_back(wrapped), 0);
    EXPECT_EQ(q.empty_count(), 7);
}

TEST(VarQueueClear, RestoresTheCountsAndStartsAgainAtZero)
{
    Queue q(sized(100, 2, 3), 3);
    void *taken = q.taken(8);
    void *filled = q.get(8);
    ASSERT_EQ(q.fill(filled), 0);
    void *allocated = q.get(8);
    ASSERT_NE(allocated, nullptr);
    ASSERT_EQ(OSVarQueue_ClearElements(q.handle()), 0);
    EXPECT_EQ(q.empty_count(), 3);
    EXPECT_EQ(q.filled_count(), 0);
    uint32_t size = kUntouched;
    EXPECT_EQ(q.take(&size), nullptr);
    // One element each from the taken, filled and allocated states. After the clear both Puts have
    // to refuse them whatever state they had.
    for (void *stale : {taken, filled, allocated}) {
        EXPECT_EQ(q.fill(stale), -1);
        EXPECT_EQ(q.give_back(stale), -1);
    }
    EXPECT_EQ(q.place(8), 0);
}

// ---------------------------------------------------------------- stale elements

// A consumer holds A (taken, at position 5 of 64 words); the queue is
// cleared; a producer places B at 0, so that A's address lies inside B's
// data, and writes data that may look like headers. A's give-back, and a
// fill of it, must refuse without a word of B's data read as a link:
// nothing changes, B goes through its cycle unharmed.
struct StaleCase {
    const char *name;
    uint32_t (*data_word)(uint32_t position);  // what B's data holds at a position
};

std::ostream &operator<<(std::ostream &os, const StaleCase &c) { return os << c.name; }

constexpr uint32_t kStaleAt = 5;        // A's header position before the clear
constexpr uint32_t kBufferWords = 64;

// The patterns follow the header layout: a word with status in its top bits and size below, then
// the previous position, then the next. In LinkedHeadersThroughout, word 5 holds a taken status,
// word 6 holds 6 - 4 = 2 and word 7 holds 7 + 1 = 8, the header positions three words to either
// side.
const StaleCase kStaleCases[] = {
    {"Zeros", [](uint32_t) { return 0u; }},
    // A's own header as it was: taken, 8 bytes, after the element at 0.
    {"TheOldHeaderInPlace",
     [](uint32_t w) { return w == kStaleAt ? 0xC0000008u : w == kStaleAt + 1 ? 0u : w == kStaleAt + 2 ? 10u : 0u; }},
    // Every three words from A's position on, a taken header that names
    // the ones before and after it, which name it back: links alone would
    // take A for an element out.
    {"LinkedHeadersThroughout",
     [](uint32_t w) {
         switch ((w + 3 - kStaleAt % 3) % 3) {
         case 0: return 0xC0000008u;
         case 1: return w - 4;
         default: return w + 1;
         }
     }},
    {"TakenStatusEverywhere", [](uint32_t) { return 0xC0000008u; }},
    {"AllOnes", [](uint32_t) { return 0xFFFFFFFFu; }},
    // Links to the last words of the buffer and beyond it.
    {"LinksAtTheBufferEnd",
     [](uint32_t w) { return w % 3 == 2 ? 0xC0000004u : w % 3 == 0 ? kBufferWords - 1 : kBufferWords + 7; }},
};

class VarQueueStaleElementTest : public ::testing::TestWithParam<StaleCase> {};

TEST_P(VarQueueStaleElementTest, GivenBackAfterAClearIsRefusedAndChangesNothing)
{
    Queue q(sized(4 * kBufferWords, 2, 4), 3);
    void *first = q.taken(8);
    ASSERT_EQ(q.position(first), 0);
    void *a = q.taken(8);
    ASSERT_EQ(q.position(a), kStaleAt);
    ASSERT_EQ(OSVarQueue_ClearElements(q.handle()), 0);
    // 40 data words cover words 3 to 42, so the stale header position 5 and A's old data at 8 both
    // lie inside B's data.
    const uint32_t b_bytes = 4 * 40;
    void *b = q.get(b_bytes);
    ASSERT_EQ(q.position(b), 0);
    for (uint32_t w = 3; w < 3 + b_bytes / 4; ++w)
        *q.word(w) = GetParam().data_word(w);
    // A copy of the whole buffer, made after B's data is written. Comparing it later catches a
    // changed header or free word as well as changed data.
    std::vector<uint32_t> before(q.word(0), q.word(kBufferWords));

    EXPECT_EQ(q.give_back(a), -1);
    EXPECT_EQ(q.fill(a), -1);
    EXPECT_EQ(q.give_back(a), -1);
    EXPECT_EQ(std::vector<uint32_t>(q.word(0), q.word(kBufferWords)), before) << "the buffer changed";
    EXPECT_EQ(q.empty_count(), 3);
    EXPECT_EQ(q.filled_count(), 0);

    ASSERT_EQ(q.fill(b), 0);
    uint32_t size = kUntouched;
    EXPECT_EQ(q.take(&size), b);
    EXPECT_EQ(size, b_bytes);
    // Tried again now that B is taken, the state in which a give-back is normally accepted, so
    // only A's address can be the reason to refuse.
    EXPECT_EQ(q.give_back(a), -1);
    EXPECT_EQ(q.give_back(b), 0);
    EXPECT_EQ(q.empty_count(), 4);
    for (uint32_t w = 3; w < 3 + b_bytes / 4; ++w)
        ASSERT_EQ(*q.word(w), GetParam().data_word(w)) << "word " << w;
}

INSTANTIATE_TEST_SUITE_P(DataPatterns, VarQueueStaleElementTest, ::testing::ValuesIn(kStaleCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Addresses that no element of the queue has: both Puts refuse them while
// the queue holds a taken and an allocated element, whatever their data.
TEST(VarQueueStaleElement, AddressesWhereNoElementStartsAreRefused)
{
    // At exponent 3 an element of 32 bytes takes 4 + 8 = 12 words: the taken one stands at 0, the
    // allocated one at 12, and free words begin at 24. The offsets in the address table follow
    // from this layout.
    Queue q(sized(4 * kBufferWords, 3, 4), 4);
    auto *taken = static_cast<uint8_t *>(q.taken(32));
    auto *allocated = static_cast<uint8_t *>(q.get(32));
    ASSERT_NE(allocated, nullptr);
    for (uint32_t w = 0; w < kBufferWords; ++w)
        if (w % 12 >= 4)  // the data words of both, and the free words after them
            *q.word(w) = vxtest::header_like_word(w, 4);
    // Some entries are misaligned, while others are aligned but lie in a header, in data, in free
    // space or outside the buffer. An alignment or range check alone would therefore not refuse
    // them all.
    const struct {
        const char *name;
        void *address;
    } kAddresses[] = {
        {"null", nullptr},
        {"a byte past the start", taken + 1},
        {"a word past the start", taken + 4},
        {"one alignment unit past the start", taken + 8},
        {"the element's header", taken - 16},
        {"the end of its data", taken + 32},
        {"free words after the elements", q.at(24)},
        {"the buffer's last unit", q.word(kBufferWords - 2)},
        {"past the buffer", q.word(kBufferWords + 8)},
        {"before the buffer", q.word(0) - 8},
    };
    for (const auto &a : kAddresses) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(OSVarQueue_PutElementToEmptyQueue(q.handle(), a.address), -1);
        EXPECT_EQ(OSVarQueue_PutElementToFilledQueue(q.handle(), a.address), -1);
    }
    EXPECT_EQ(q.empty_count(), 2);
    EXPECT_EQ(q.filled_count(), 0);
    // The real addresses must still work afterwards, which shows that the refused calls left both
    // elements' states and links usable.
    EXPECT_EQ(q.give_back(taken), 0);
    EXPECT_EQ(q.fill(allocated), 0);
}

// Data written past an element's end lands in the next header: its links
// no longer point back, and the Puts refuse it rather than unlink through
// them.
TEST(VarQueueStaleElement, AHeaderOverwrittenPastThePreviousElementIsRefused)
{
    Queue q(sized(4 * kBufferWords, 2, 4), 3);
    void *before = q.taken(8);
    void *after = q.taken(8);
    // A third element at 10 gives the middle one a real neighbour on both sides: its previous link
    // is 0 and its next link is 10.
    ASSERT_NE(q.taken(8), nullptr);
    ASSERT_EQ(q.position(after), kStaleAt);
    *q.word(kStaleAt + 1) = 0xC0000000u;  // the previous link
    // This link lies far outside the buffer. The second attempt restores it to 0 and breaks the
    // next link with 2, a position inside the buffer where no element stands.
    EXPECT_EQ(q.give_back(after), -1);
    *q.word(kStaleAt + 1) = 0;
    *q.word(kStaleAt + 2) = 2;  // the next link
    EXPECT_EQ(q.give_back(after), -1);
    EXPECT_EQ(q.empty_count(), 1);
    // The oldest element can still go, because its own header was not touched and the previous
    // link of its neighbour is 0 again.
    EXPECT_EQ(q.give_back(before), 0);
}

// What cannot be told apart: an element placed anew exactly where the stale
// one stood has its address, and a Put on the stale address acts on it.
TEST(VarQueueStaleElement, ANewElementAtTheStaleAddressTakesItsPlace)
{
    Queue q(sized(4 * kBufferWords, 2, 4), 3);
    void *stale = q.taken(8);
    ASSERT_EQ(OSVarQueue_ClearElements(q.handle()), 0);
    void *fresh = q.get(8);
    ASSERT_EQ(fresh, stale);
    EXPECT_EQ(q.fill(stale), 0);
    EXPECT_EQ(q.filled_count(), 1);
}

// ---------------------------------------------------------------- Put table

enum class Put { kToFilled, kToEmpty };

// The changes are relative to the counts just before the Put, so rows do not depend on how the
// element reached its state. A refusal has 0 for both.
struct PutCase {
    const char *state;
    Put put;
    int32_t result;
    int32_t filled_change;
    int32_t empty_change;
};

std::ostream &operator<<(std::ostream &os, const PutCase &c)
{
    return os << (c.put == Put::kToFilled ? "PutElementToFilledQueue" : "PutElementToEmptyQueue") << " on "
              << c.state;
}

// A new queue's first element, brought to `state`.
void *element_in_state(Queue &q, const std::string &state)
{
    if (state == "allocated")
        return q.get(8);
    if (state == "filled") {
        void *element = q.get(8);
        q.fill(element);
        return element;
    }
    void *element = q.taken(8);
    if (state == "free")
        q.give_back(element);
    if (state == "cleared")
        OSVarQueue_ClearElements(q.handle());
    return element;
}

class VarQueuePutTest : public ::testing::TestWithParam<PutCase> {};

TEST_P(VarQueuePutTest, MovesTheElementOnOrRefusesWithNothingChanged)
{
    const PutCase &c = GetParam();
    Queue q(sized(100, 2, 2), 3);
    void *element = element_in_state(q, c.state);
    ASSERT_NE(element, nullptr);
    const int32_t filled = q.filled_count();
    const int32_t empty = q.empty_count();
    EXPECT_EQ(c.put == Put::kToFilled ? q.fill(element) : q.give_back(element), c.result);
    EXPECT_EQ(q.filled_count(), filled + c.filled_change);
    EXPECT_EQ(q.empty_count(), empty + c.empty_change);
}

// Taken to filled and allocated to empty are absent because those Puts stop on an assertion; the
// death test covers them.
const PutCase kPutCases[] = {
    {"free", Put::kToFilled, -1, 0, 0},     {"free", Put::kToEmpty, -1, 0, 0},
    {"cleared", Put::kToFilled, -1, 0, 0},  {"cleared", Put::kToEmpty, -1, 0, 0},
    {"allocated", Put::kToFilled, 0, 1, 0}, {"filled", Put::kToFilled, -1, 0, 0},
    {"filled", Put::kToEmpty, -1, 0, 0},    {"taken", Put::kToEmpty, 0, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(States, VarQueuePutTest, ::testing::ValuesIn(kPutCases),
                         [](const auto &info) {
                             return std::string(info.param.state) +
                                    (info.param.put == Put::kToFilled ? "_to_filled" : "_to_empty");
                         });

TEST(VarQueueDeathTest, PutOnTakenOrAllocatedElementOrNullClearStops)
{
    // In this style GoogleTest runs the binary again for each death test instead of only forking,
    // which is more reliable if other threads exist. Each queue is created inside the statement,
    // so it lives in the process that is meant to die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Queue q(sized(100, 2), 3);
            q.fill(element_in_state(q, "taken"));
        },
        vxtest::assertion_report("osvqueue", "OSVarQueue_PutElementToFilledQueue",
                                 "(pdwBuf[dwID] & 0x80000000) == 0"));
    EXPECT_DEATH(
        {
            Queue q(sized(100, 2), 3);
            q.give_back(element_in_state(q, "allocated"));
        },
        vxtest::assertion_report("osvqueue", "OSVarQueue_PutElementToEmptyQueue",
                                 "(pdwBuf[dwID] & 0x80000000) != 0"));
    EXPECT_DEATH(OSVarQueue_ClearElements(nullptr),
                 vxtest::assertion_report("osvqueue", "OSVarQueue_ClearElements", "pThis"));
}

// ---------------------------------------------------------------- model

struct ModelCase {
    TOSVarQueueParam param;
    uint32_t seed;
};

std::ostream &operator<<(std::ostream &os, const ModelCase &c) { return os << c.param << " seed " << c.seed; }

// Six exponents, five parameter sets and two seeds give 60 cases. Adding 100 * bits gives every
// exponent its own random sequences, for example 201 and 202 at exponent 2. The derived(0, 0) set
// covers a buffer with no room planned for any element.
std::vector<ModelCase> model_cases()
{
    std::vector<ModelCase> cases;
    for (uint32_t bits = 0; bits <= 5; ++bits)
        for (const TOSVarQueueParam &param :
             {derived(4, 24, bits), derived(0, 0, bits), sized(100, bits, 6), sized(1000, bits), sized(4096, bits, 40)})
            for (uint32_t seed : {1u, 2u})
                cases.push_back({param, seed + 100 * bits});
    return cases;
}

// The generator's result type may be wider than 32 bits, and the cast avoids a narrowing error
// where draws are used inside braces.
uint32_t draw(std::mt19937 &rng) { return static_cast<uint32_t>(rng()); }

// About 60 percent of sizes are at most a quarter of the buffer, so that several elements can be
// out together. Another 20 percent range up to 63 bytes beyond the buffer, to reach the point
// where requests start to fail.
uint32_t random_size(std::mt19937 &rng, uint32_t buffer_bytes)
{
    const uint32_t kind = draw(rng) % 100;
    if (kind < 10)
        return 0;
    if (kind < 70)
        return draw(rng) % (buffer_bytes / 4 + 1);
    if (kind < 90)
        return draw(rng) % (buffer_bytes + 64);
    if (kind < 96)
        return 1 + draw(rng) % 8;
    // Surrounds the limit of 2^30, with 0x3FFFFFFF as the last size below it, and adds values near
    // 2^32 where rounding up could wrap. One entry is itself drawn, so this branch uses two draws
    // whichever entry is picked.
    const uint32_t huge[] = {0x3FFFFFFF, 0x40000000, 0x40000001, 0xFFFFFFFF, 0xFFFFFFFF - draw(rng) % 64};
    return huge[draw(rng) % 5];
}

// Gets come a little more often than fills, and fills more often than takes or give-backs, so
// elements tend to pile up and the buffer runs full. A clear has only 3 chances in 1000, about 60
// in a full run, which leaves long stretches for wraps and early give-backs.
vxtest::VarQueueOp random_op(std::mt19937 &rng, uint32_t buffer_bytes)
{
    const uint32_t kind = draw(rng) % 1000;
    if (kind < 300)
        return {vxtest::VarQueueOp::kGet, random_size(rng, buffer_bytes)};
    if (kind < 550)
        return {vxtest::VarQueueOp::kFill, draw(rng)};
    if (kind < 750)
        return {vxtest::VarQueueOp::kTake, 0};
    if (kind < 950)
        return {vxtest::VarQueueOp::kGiveBack, draw(rng)};
    if (kind < 997)
        return {vxtest::VarQueueOp::kStalePut, draw(rng)};
    return {vxtest::VarQueueOp::kClear, 0};
}

class VarQueueModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(VarQueueModelTest, RandomOperationsAgreeWithTheModel)
{
    const ModelCase &c = GetParam();
    vxtest::VarQueueChecker checker(c.param);
    ASSERT_EQ(checker.creation_mismatch(), "");
    ASSERT_TRUE(checker.usable());
    std::mt19937 rng(c.seed);
    const auto start = std::chrono::steady_clock::now();
    const int operations = vxtest::kThreadSanitizer ? 5000 : 20000;
    // Stops after three seconds even if operations remain, so a slow machine checks fewer of them
    // but does not fail for it.
    for (int i = 0; i < operations && vxtest::elapsed_ms(start) < 3000; ++i) {
        const vxtest::VarQueueOp op = random_op(rng, checker.buffer_bytes());
        // An empty string means that queue and model agree. The first difference ends the test,
        // since later ones would only follow from it, and the operation number with the seed
        // locates it.
        ASSERT_EQ(checker.apply(op), "") << "operation " << i;
    }
}

// The element count is left out for cases with a given buffer size, so two such cases need
// different sizes or seeds to keep their names unique. An example is bits2_buffer100_seed201.
std::string model_case_name(const ::testing::TestParamInfo<ModelCase> &info)
{
    const TOSVarQueueParam &p = info.param.param;
    const std::string buffer = p.dwBufferSize != 0 ? "buffer" + std::to_string(p.dwBufferSize)
                                                   : "derived" + std::to_string(p.dwElementCount) + "x" +
                                                         std::to_string(p.dwMaxElementSize);
    return "bits" + std::to_string(p.dwAlignBits) + "_" + buffer + "_seed" + std::to_string(info.param.seed);
}

INSTANTIATE_TEST_SUITE_P(Configurations, VarQueueModelTest, ::testing::ValuesIn(model_cases()), model_case_name);

// ---------------------------------------------------------------- threads

constexpr uint32_t kProducers = 2;

struct Record {
    uint32_t producer;
    uint32_t sequence;
};

// Expected filler byte at offset i, cut to 8 bits: producer 1, sequence 2, offset 8 gives 31 + 14
// + 8 = 53. Consecutive sequences of a producer differ by 7 at every offset, so bytes left over
// from the record before are noticed.
uint8_t record_byte(const Record &r, uint32_t i)
{
    return static_cast<uint8_t>(r.producer * 31 + r.sequence * 7 + i);
}

void produce(TOSHandle queue, uint32_t producer, uint32_t count, std::atomic<uint32_t> *empty_records)
{
    std::mt19937 rng(producer + 1);
    for (uint32_t sequence = 0; sequence < count; ++sequence) {
        // One record in 16 is empty; the others have 8 to 207 bytes, so there is always room for
        // the Record at the front.
        const uint32_t size = rng() % 16 == 0 ? 0 : sizeof(Record) + rng() % 200;
        void *element;
        while ((element = OSVarQueue_GetElementFromEmptyQueue(queue, size)) == nullptr)
            std::this_thread::yield();
        if (size == 0) {
            // An empty element cannot carry its producer and sequence, so it is only counted. Its
            // sequence number is used up, which leaves gaps in what consumers see.
            ++*empty_records;
        } else {
            const Record record{producer, sequence};
            std::memcpy(element, &record, sizeof record);
            auto *bytes = static_cast<uint8_t *>(element);
            for (uint32_t i = sizeof record; i < size; ++i)
                bytes[i] = record_byte(record, i);
        }
        EXPECT_EQ(OSVarQueue_PutElementToFilledQueue(queue, element), 0);
        EXPECT_LE(OSVarQueue_GetEmptyQueueCount(queue), 16);
    }
}

struct Consumed {
    std::atomic<uint32_t> total{0};
    std::atomic<uint32_t> empty_records{0};
    // One counter per producer and sequence, at producer * count + sequence. Entries for empty
    // records stay at 0.
    std::vector<std::atomic<uint8_t>> seen;
};

void check_record(const void *element, uint32_t size, uint32_t (&last)[kProducers], Consumed *consumed,
                  uint32_t count)
{
    if (size == 0) {
        ++consumed->empty_records;
        return;
    }
    Record record;
    std::memcpy(&record, element, sizeof record);
    // These two checks guard the indexing of last and seen below. A failure leaves only this
    // function, so the consumer still counts the element and gives it back.
    ASSERT_LT(record.producer, kProducers);
    ASSERT_LT(record.sequence, count);
    // Shifted by one so that 0 in last can mean nothing seen yet. Only an increase is required,
    // because the other consumer takes some records and empty ones leave gaps.
    const uint32_t order = record.sequence + 1;
    EXPECT_GT(order, last[record.producer]) << "producer " << record.producer << " out of order";
    last[record.producer] = order;
    const auto *bytes = static_cast<const uint8_t *>(element);
    for (uint32_t i = sizeof record; i < size; ++i)
        if (bytes[i] != record_byte(record, i)) {
            ADD_FAILURE() << "record " << record.producer << "/" << record.sequence << " byte " << i;
            break;
        }
    ++consumed->seen[record.producer * count + record.sequence];
}

// Holds up to three taken elements and gives them back in random order.
void consume(TOSHandle queue, uint32_t consumer, uint32_t count, Consumed *consumed)
{
    std::mt19937 rng(consumer + 100);
    std::vector<void *> held;
    uint32_t last[kProducers] = {};
    auto give_back_one = [&] {
        const size_t i = rng() % held.size();
        EXPECT_EQ(OSVarQueue_PutElementToEmptyQueue(queue, held[i]), 0);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // The total is shared, so each consumer goes on until both together have taken every element,
    // however the work was divided.
    while (consumed->total < kProducers * count) {
        uint32_t size = 0;
        void *element = OSVarQueue_GetElementFromFilledQueue(queue, &size);
        if (element == nullptr) {
            EXPECT_GE(OSVarQueue_GetFilledQueueCount(queue), 0);
            // Held elements keep buffer words from being reused, so producers may be waiting for
            // exactly these. Keeping them while the queue has nothing to take could stall all the
            // threads.
            while (!held.empty())
                give_back_one();
            std::this_thread::yield();
            continue;
        }
        // Has to come before any give-back, since a producer may overwrite the bytes once the
        // element is returned.
        check_record(element, size, last, consumed, count);
        ++consumed->total;
        held.push_back(element);
        // With n elements held, one is given back with a chance of n in 4. At four it is certain,
        // which keeps the limit at three between rounds.
        if (held.size() > rng() % 4)
            give_back_one();
    }
    while (!held.empty())
        give_back_one();
}

void run_two_producers_two_consumers()
{
    const uint32_t count = vxtest::kThreadSanitizer ? 10000 : 50000;
    const TOSVarQueueParam param = sized(2048, 3, 16);
    TOSHandle queue = nullptr;
    ASSERT_EQ(OSVarQueue_Initial(&queue, &param), 0);
    std::atomic<uint32_t> empty_records{0};
    Consumed consumed;
    // Built at full size and moved in, because atomics cannot be copied or moved one by one, which
    // resizing the vector would require.
    consumed.seen = std::vector<std::atomic<uint8_t>>(kProducers * count);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < kProducers; ++i)
        threads.emplace_back(produce, queue, i, count, &empty_records);
    for (uint32_t i = 0; i < 2; ++i)
        threads.emplace_back(consume, queue, i, count, &consumed);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(consumed.total, kProducers * count);
    EXPECT_EQ(consumed.empty_records, empty_records);
    // Counts the records seen exactly once. A lost record and one delivered twice both lower it,
    // so together with the empty records it reaches the total only if neither happened.
    uint32_t once = 0;
    for (const auto &seen : consumed.seen)
        once += seen == 1;
    EXPECT_EQ(once + empty_records, kProducers * count);
    // Consumers give back everything they hold before they end, so all 16 must be available again.
    EXPECT_EQ(OSVarQueue_GetEmptyQueueCount(queue), 16);
    EXPECT_EQ(OSVarQueue_GetFilledQueueCount(queue), 0);
    OSVarQueue_Release(&queue);
}

TEST(VarQueueStress, TwoProducersTwoConsumersKeepOrderAndContent)
{
    // A lost element would leave the consumers looping and a stuck queue would leave the producers
    // waiting, so the run has a time limit to turn a hang into a failure.
    VX_EXPECT_FINISHES_WITHIN(60, run_two_producers_two_consumers());
}

} // namespace
