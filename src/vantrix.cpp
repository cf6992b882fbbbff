/*
 * Event and aligned memory block. An event is a counting semaphore with a
 * maximum of 1 and no state of its own but the event's tag, which its
 * Initial writes over the semaphore's: each operation is the semaphore's,
 * on the handle the event checked. A semaphore is no event,
 * though: its sets would add up. An aligned block is one malloc of the size plus the whole
 * alignment; the caller keeps the raw pointer to free and the aligned one
 * to use. The library's version is the header's it was built with.
 */
#include "osinternal.h"
#include "ossema.h"

#include <stdint.h>
#include <stdlib.h>

namespace {

constexpr char kModulePath[] = "src/vantrix.cpp";
constexpr uint32_t kEventMax = 1;

void check_event(TOSHandle hObject, const char *function = __builtin_FUNCTION(),
                 unsigned int line = __builtin_LINE())
{
    (void)vantrix::checked_record<void>(hObject, vantrix::kEventTag, "hObject", "hObject is an event", kModulePath,
                                        function, line);
}

} // namespace

extern "C" {

int32_t OSEvent_Initial(TOSHandle *phObject, int32_t bInitialState)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(phObject);
    const int32_t result = OSSemaphore_Initial(phObject, bInitialState != 0 ? 1 : 0, kEventMax);
    if (result == 0)
        vantrix::set_family(*phObject, vantrix::kEventTag);
    return result;
}

int32_t OSEvent_Release(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    vantrix::check_handle_address(phObject, kModulePath);
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    OS_ASSERT_THAT(vantrix::family_of(*phObject) == vantrix::kEventTag, "*phObject is an event");
    OS_ASSERT_THAT(!vantrix::semaphore_has_waiters(*phObject), "no thread waits on the event");
    return OSSemaphore_Release(phObject);
}

int32_t OSEvent_Set(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    check_event(hObject);
    return vantrix::post_semaphore(hObject);
}

int32_t OSEvent_Reset(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    check_event(hObject);
    return vantrix::get_semaphore(hObject, 0);
}

int32_t OSEvent_WaitFor(TOSHandle hObject, uint32_t dwTimeout)
{
    const vantrix::LibraryCall call;
    check_event(hObject);
    return vantrix::get_semaphore(hObject, dwTimeout);
}

int32_t OSMem_Initial(void **ppRawMem, void **ppAlignedMem, uint32_t dwSize, uint32_t dwAlignBits)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(ppRawMem);
    OS_ASSERT(ppAlignedMem);
    /* Refused rather than wrapped: a wrapped size would hand out a block
       smaller than asked for. */
    if (dwAlignBits >= 32)
        return -1;
    const uint64_t alignment = uint64_t{1} << dwAlignBits;
    if (dwSize + alignment > vantrix::kMaxBlockBytes)
        return -1;
    void *raw = malloc(static_cast<size_t>(dwSize + alignment));
    if (raw == nullptr)
        return -1;
    const uintptr_t mask = static_cast<uintptr_t>(alignment - 1);
    *ppRawMem = raw;
    *ppAlignedMem = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(raw) + mask) & ~mask);
    return 0;
}

int32_t OSMem_Release(void **ppRawMem)
{
    const vantrix::LibraryCall call;
    if (ppRawMem == nullptr || *ppRawMem == nullptr)
        return 0;
    free(*ppRawMem);
    *ppRawMem = nullptr;
    return 0;
}

uint32_t OSLibrary_GetVersion(void)
{
    const vantrix::LibraryCall call;
    return VANTRIX_VERSION;
}

} // extern "C"
