// The binary layout of the public records on the target the tests run on:
// on 32-bit ARM every field of a parameter record is one 32-bit word, in
// declaration order; on 64-bit targets pointers take their natural eight
// bytes and alignment. A build for the wrong layout does not compile; the
// run also holds the C compiler's view to the same table.
#include <vantrix.h>

#include "abi_layout.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <ostream>

namespace {

static_assert(sizeof(void *) == 4 || sizeof(void *) == 8, "a data model the table does not cover");
constexpr bool kIlp32 = sizeof(void *) == 4;

static_assert(sizeof(TOSHandle) == sizeof(void *), "TOSHandle is a pointer");
static_assert(sizeof(TOSThreadEntry) == sizeof(void *), "TOSThreadEntry is a code pointer");

#define VX_ASSERT_RECORD(record, ilp32, lp64) \
    static_assert(sizeof(record) == (kIlp32 ? (ilp32) : (lp64)), "size of " #record);
#define VX_ASSERT_FIELD(record, field, ilp32, lp64) \
    static_assert(offsetof(record, field) == (kIlp32 ? (ilp32) : (lp64)), "offset of " #record "." #field);
VX_ABI_RECORDS(VX_ASSERT_RECORD)
VX_ABI_FIELDS(VX_ASSERT_FIELD)

struct LayoutCase {
    const char *name;
    size_t cxx;       // as this C++ compiler lays it out
    size_t expected;  // from the table, for this data model
};

std::ostream &operator<<(std::ostream &out, const LayoutCase &item)
{
    return out << item.name << ": " << item.cxx << ", expected " << item.expected;
}

#define VX_RECORD_CASE(record, ilp32, lp64) {"sizeof " #record, sizeof(record), kIlp32 ? (ilp32) : (lp64)},
#define VX_FIELD_CASE(record, field, ilp32, lp64) \
    {#record "." #field, offsetof(record, field), kIlp32 ? (ilp32) : (lp64)},
constexpr LayoutCase kRecords[] = {VX_ABI_RECORDS(VX_RECORD_CASE)};
constexpr LayoutCase kFields[] = {VX_ABI_FIELDS(VX_FIELD_CASE)};

TEST(AbiTest, CAndCxxCompilersAgreeWithTheTable)
{
    RecordProperty("pointer_bits", static_cast<int>(8 * sizeof(void *)));
    for (size_t i = 0; i < std::size(kRecords); ++i) {
        SCOPED_TRACE(kRecords[i]);
        EXPECT_EQ(kRecords[i].cxx, kRecords[i].expected);
        EXPECT_EQ(vx_c_record_sizes[i], kRecords[i].expected) << "C compiler";
    }
    for (size_t i = 0; i < std::size(kFields); ++i) {
        SCOPED_TRACE(kFields[i]);
        EXPECT_EQ(kFields[i].cxx, kFields[i].expected);
        EXPECT_EQ(vx_c_field_offsets[i], kFields[i].expected) << "C compiler";
    }
}

} // namespace
