/*
 * Shared by every family file: the public declarations with default
 * visibility (everything else in the library is hidden), the guard that
 * opens every exported call (ossuspend.h), and the assertion that stays on
 * in every build type.
 */
#ifndef VANTRIX_OSINTERNAL_H
#define VANTRIX_OSINTERNAL_H

#pragma GCC visibility push(default)
#include "vantrix.h"
#pragma GCC visibility pop

#include "ossuspend.h"

/* glibc's handler, which <assert.h> declares only without NDEBUG. */
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

namespace vantrix {

/* Sizes are unsigned 32-bit in the interface: anything larger is refused,
   never wrapped, so no block is ever smaller than asked for. */
constexpr uint64_t kMaxBlockBytes = 0xFFFFFFFFu;

} // namespace vantrix

/*
 * Reports through the C library's assertion handler whatever NDEBUG says.
 * Each family file defines kModulePath ("src/<module>.cpp") so the report
 * names the module, not the build machine's path.
 */
#define OS_ASSERT(expr) \
    ((expr) ? (void)0 : __assert_fail(#expr, kModulePath, __LINE__, __func__))

#endif /* VANTRIX_OSINTERNAL_H */
