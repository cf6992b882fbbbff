/*
 * The layout of the public records, one line per field in declaration
 * order: record, field, offset on 32-bit targets (ILP32, where every field of
 * the parameter records is one 32-bit word), offset on 64-bit targets
 * (LP64, the natural layout). Shared by abi_test.cpp and abi_layout.c so
 * that the C and the C++ compilers are held to the same table.
 */
#ifndef VANTRIX_TESTS_ABI_LAYOUT_H
#define VANTRIX_TESTS_ABI_LAYOUT_H

#include <stddef.h>

#define VX_ABI_RECORDS(X)        \
    X(TOSConstQueueParam, 20, 32) \
    X(TOSVarQueueParam, 16, 16)   \
    X(TOSThreadParam, 24, 40)     \
    X(TOSDateTime, 14, 14)

#define VX_ABI_FIELDS(X)                            \
    X(TOSConstQueueParam, dwElementCount, 0, 0)    \
    X(TOSConstQueueParam, dwElementSize, 4, 4)     \
    X(TOSConstQueueParam, dwAlignBits, 8, 8)       \
    X(TOSConstQueueParam, pInitData, 12, 16)       \
    X(TOSConstQueueParam, dwInitDataSize, 16, 24)  \
    X(TOSVarQueueParam, dwBufferSize, 0, 0)        \
    X(TOSVarQueueParam, dwElementCount, 4, 4)      \
    X(TOSVarQueueParam, dwMaxElementSize, 8, 8)    \
    X(TOSVarQueueParam, dwAlignBits, 12, 12)       \
    X(TOSThreadParam, dwStackSize, 0, 0)           \
    X(TOSThreadParam, pArgument, 4, 8)             \
    X(TOSThreadParam, dwPriority, 8, 16)           \
    X(TOSThreadParam, dwReserved1, 12, 20)         \
    X(TOSThreadParam, dwReserved2, 16, 24)         \
    X(TOSThreadParam, pfnEntry, 20, 32)            \
    X(TOSDateTime, wYear, 0, 0)                    \
    X(TOSDateTime, wMonth, 2, 2)                   \
    X(TOSDateTime, wMonthDay, 4, 4)                \
    X(TOSDateTime, wWeekDay, 6, 6)                 \
    X(TOSDateTime, wHour, 8, 8)                    \
    X(TOSDateTime, wMinute, 10, 10)                \
    X(TOSDateTime, wSecond, 12, 12)

/* Sizes of the records, then offsets of the fields, as abi_layout.c's C compiler sees them. */
#ifdef __cplusplus
extern "C" {
#endif
extern const size_t vx_c_record_sizes[];
extern const size_t vx_c_field_offsets[];
#ifdef __cplusplus
}
#endif

#endif /* VANTRIX_TESTS_ABI_LAYOUT_H */
