/*
 * Event and aligned memory block. An event is a counting semaphore with a
 * maximum of 1 and no state of its own: each operation is one semaphore
 * call. An aligned block is one malloc of the size plus the whole
 * alignment; the caller keeps the raw pointer to free and the aligned one
 * to use. The library's version is the header's it was built with.
 */
#include "osinternal.h"

#include <stdint.h>
#include <stdlib.h>

namespace {

constexpr char kModulePath[] = "src/vantrix.cpp";
constexpr uint32_t kEventMax = 1;

} // namespace

extern "C" {

int32_t OSEvent_Initial(TOSHandle *phObject, int32_t bInitialState)
{
    return OSSemaphore_Initial(phObject, bInitialState != 0 ? 1 : 0, kEventMax);
}

int32_t OSEvent_Release(TOSHandle *phObject)
{
    return OSSemaphore_Release(phObject);
}

int32_t OSEvent_Set(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    return OSSemaphore_Post(hObject);
}

int32_t OSEvent_Reset(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    return OSSemaphore_Get(hObject, 0);
}

int32_t OSEvent_WaitFor(TOSHandle hObject, uint32_t dwTimeout)
{
    OS_ASSERT(hObject);
    return OSSemaphore_Get(hObject, dwTimeout);
}

int32_t OSMem_Initial(void **ppRawMem, void **ppAlignedMem, uint32_t dwSize, uint32_t dwAlignBits)
{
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
    if (ppRawMem == nullptr || *ppRawMem == nullptr)
        return 0;
    free(*ppRawMem);
    *ppRawMem = nullptr;
    return 0;
}

uint32_t OSLibrary_GetVersion(void)
{
    return VANTRIX_VERSION;
}

} // extern "C"
