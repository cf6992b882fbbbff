/*
 * The critical section's record, shared with the queues, which hold their
 * own critical section by its handle and enter it through oslock.h without
 * the checks of the exported calls: they built it themselves.
 */
#ifndef VANTRIX_CSECTION_H
#define VANTRIX_CSECTION_H

#include "osinternal.h"
#include "osmutex.h"

struct TOSCriticalSectionInfo {
    uint32_t dwTag;
    vantrix::InheritingLock lock;
};

namespace vantrix {

inline InheritingLock *section_lock(TOSHandle hCriticalSection)
{
    return &static_cast<TOSCriticalSectionInfo *>(hCriticalSection)->lock;
}

} // namespace vantrix

#endif /* VANTRIX_CSECTION_H */
