/*
 * Shared by every family file: the public declarations with default
 * visibility (everything else in the library is hidden), the guard that
 * opens every exported call (osdepth.h), the assertion that stays on in
 * every build type, and the family tag that the first word of every record
 * behind a handle carries.
 */
#ifndef VANTRIX_OSINTERNAL_H
#define VANTRIX_OSINTERNAL_H

#pragma GCC visibility push(default)
#include "vantrix.h"
#pragma GCC visibility pop

#include "osdepth.h"

/* glibc's handler, which <assert.h> declares only without NDEBUG. */
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

namespace vantrix {

/* Sizes are unsigned 32-bit in the interface: anything larger is refused,
   never wrapped, so no block is ever smaller than asked for. */
constexpr uint64_t kMaxBlockBytes = 0xFFFFFFFFu;

/*
 * A handle of another family, or one whose object has been released, would
 * otherwise be read as the wrong record. Each record starts with its
 * family's tag, written by *_Initial before the caller sees the handle and
 * cleared by *_Release before the block is freed; a call checks it with one
 * load and compare. In memory a tag reads "#V" and two letters of the
 * family; the '#' makes it odd, so that no aligned pointer, and so no
 * handle, ever equals one (see check_handle_address).
 */
constexpr uint32_t tag_text(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24;
}

enum FamilyTag : uint32_t {
    kCriticalSectionTag = tag_text('#', 'V', 'C', 'S'),
    kSemaphoreTag = tag_text('#', 'V', 'S', 'M'),
    kEventTag = tag_text('#', 'V', 'E', 'V'),
    kMsgQueueTag = tag_text('#', 'V', 'M', 'Q'),
    kConstQueueTag = tag_text('#', 'V', 'C', 'Q'),
    kVarQueueTag = tag_text('#', 'V', 'V', 'Q'),
    kThreadTag = tag_text('#', 'V', 'T', 'H'),
    kEventFlagsTag = tag_text('#', 'V', 'E', 'F'),
    kTimerTag = tag_text('#', 'V', 'T', 'M'),
};

constexpr FamilyTag kFamilyTags[] = {kCriticalSectionTag, kSemaphoreTag, kEventTag,      kMsgQueueTag, kConstQueueTag,
                                     kVarQueueTag,        kThreadTag,    kEventFlagsTag, kTimerTag};

template <size_t N>
constexpr bool all_odd(const FamilyTag (&tags)[N])
{
    for (FamilyTag tag : tags)
        if ((tag & 1u) == 0)
            return false;
    return true;
}
static_assert(all_odd(kFamilyTags), "no aligned pointer can equal a family tag");

inline bool is_family_tag(uint32_t word)
{
    for (FamilyTag tag : kFamilyTags)
        if (word == tag)
            return true;
    return false;
}

inline uint32_t family_of(const void *record)
{
    return *static_cast<const uint32_t *>(record);
}

inline void set_family(void *record, FamilyTag tag)
{
    *static_cast<uint32_t *>(record) = tag;
}

/* Volatile: a store right before free() is otherwise dropped as dead. */
inline void forget_family(void *record)
{
    *static_cast<volatile uint32_t *>(record) = 0;
}

/*
 * An assertion made on behalf of a caller: the family files' handle checks
 * take the exported function's name and line at the call site (their
 * default arguments), so that the report names the call, as OS_ASSERT's do.
 */
inline void assert_for_caller(bool holds, const char *text, const char *module, const char *function,
                              unsigned int line)
{
    if (__builtin_expect(!holds, 0))
        __assert_fail(text, module, line, function);
}

/*
 * A Release given a live handle where the handle's address belongs
 * (OSSemaphore_Release(h) for OSSemaphore_Release(&h)) would read the
 * record's first word as the handle and follow it. A real handle's address
 * holds NULL or a record's address, aligned and so never an odd tag; a
 * record holds its tag there. The word is read as 32 bits, the tag's width,
 * on every target. Reported for the exported Release at its call site.
 */
inline void check_handle_address(const TOSHandle *phObject, const char *module,
                                 const char *function = __builtin_FUNCTION(), unsigned int line = __builtin_LINE())
{
    if (phObject == nullptr)
        return;
    uint32_t first_word;
    __builtin_memcpy(&first_word, phObject, sizeof first_word);
    assert_for_caller(!is_family_tag(first_word), "phObject is the address of a handle", module, function, line);
}

/* The record behind a handle, after the checks every call makes: not null
   (reported as `null_text`), and of the family (reported as `family_text`). */
template <class Info, class OfFamily>
inline Info *checked_record(TOSHandle hObject, OfFamily of_family, const char *null_text, const char *family_text,
                            const char *module, const char *function, unsigned int line)
{
    assert_for_caller(hObject != nullptr, null_text, module, function, line);
    assert_for_caller(of_family(family_of(hObject)), family_text, module, function, line);
    return static_cast<Info *>(hObject);
}

template <class Info>
inline Info *checked_record(TOSHandle hObject, FamilyTag tag, const char *null_text, const char *family_text,
                            const char *module, const char *function, unsigned int line)
{
    return checked_record<Info>(hObject, [tag](uint32_t found) { return found == tag; }, null_text, family_text,
                                module, function, line);
}

} // namespace vantrix

/*
 * Reports through the C library's assertion handler whatever NDEBUG says.
 * Each family file defines kModulePath ("src/<module>.cpp") so the report
 * names the module, not the build machine's path.
 */
#define OS_ASSERT(expr) \
    ((expr) ? (void)0 : __assert_fail(#expr, kModulePath, __LINE__, __func__))

/* The same, reporting `text`: for a condition whose code would not tell the
   reader what went wrong ("no thread waits on the semaphore"). */
#define OS_ASSERT_THAT(expr, text) \
    ((expr) ? (void)0 : __assert_fail(text, kModulePath, __LINE__, __func__))

#endif /* VANTRIX_OSINTERNAL_H */
