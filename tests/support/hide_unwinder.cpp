#include "hide_unwinder.h"

#include <dlfcn.h>
#include <string.h>

namespace vxtest {

std::atomic<bool> hide_unwinder{false};

} // namespace vxtest

extern "C" void *dlopen(const char *file, int mode) noexcept
{
    using Open = void *(*)(const char *, int);
    static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
    if (vxtest::hide_unwinder.load() && file != nullptr && strstr(file, "libgcc_s.so.1") != nullptr)
        return nullptr;
    return real(file, mode);
}

// LeakSanitizer's known false report for a dlopen of a library that the
// program loaded at its start (the loader keeps the list that it allocates
// then in memory that LeakSanitizer does not scan): the first Start opens the
// unwinder so.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:_dl_map_object_deps\n";
}
