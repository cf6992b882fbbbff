#include "refuse_pthread.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

namespace vxtest {

std::atomic<int> refuse_mutex_type_call{0};

} // namespace vxtest

namespace {

bool refuse_now(std::atomic<int> &countdown)
{
    return countdown.load() > 0 && countdown.fetch_sub(1) == 1;
}

} // namespace

extern "C" int pthread_mutexattr_settype(pthread_mutexattr_t *attr, int type)
{
    using Fn = int (*)(pthread_mutexattr_t *, int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutexattr_settype"));
    return refuse_now(vxtest::refuse_mutex_type_call) ? EINVAL : real(attr, type);
}
