// Counts the allocations of the whole process, the library's included (its
// calls to malloc bind to these definitions), so that a benchmark can show
// that its timed loop allocates nothing. Linked only into unsanitized
// builds: the sanitizers bring their own allocator.
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
}

namespace {

std::atomic<uint64_t> allocations{0};

} // namespace

uint64_t bench::allocations_so_far()
{
    return allocations.load(std::memory_order_relaxed);
}

extern "C" {

void *malloc(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

} // extern "C"
