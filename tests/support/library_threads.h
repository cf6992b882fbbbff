// The library's thread creations, refused, held back before the start
// routine, or with the creator held back after the creation, on demand.
// It defines pthread_create: one source file of a test program includes it.
#pragma once

#include <vantrix.h>

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace vxtest {

inline std::atomic<bool> g_refuse_library_threads{false};
inline std::atomic<bool> g_hold_library_threads{false};
inline std::atomic<bool> g_delay_library_creators{false};

inline void *start_when_let_go(void *pThreadInfo)
{
    while (g_hold_library_threads.load())
        usleep(1000);
    return OSThread_ThreadProc(pThreadInfo);
}

} // namespace vxtest

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (start == OSThread_ThreadProc && vxtest::g_refuse_library_threads.load())
        return EAGAIN;
    if (start == OSThread_ThreadProc && vxtest::g_hold_library_threads.load())
        start = vxtest::start_when_let_go;
    const bool delay = start == OSThread_ThreadProc && vxtest::g_delay_library_creators.load();
    const int rc = real(thread, attr, start, arg);
    if (delay)
        usleep(100 * 1000);
    return rc;
}
