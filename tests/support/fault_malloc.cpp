#include "fault_malloc.h"

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using MallocFn = void *(*)(size_t);
using FreeFn = void (*)(void *);

// dlsym may allocate while we resolve the real functions: serve it from here.
alignas(16) unsigned char bootstrap_arena[64 * 1024];
std::atomic<size_t> bootstrap_used{0};
std::atomic<bool> resolving{false};
MallocFn real_malloc_fn = nullptr;
FreeFn real_free_fn = nullptr;

std::atomic<int> countdown{0};  // > 0: armed; the allocation taking it to 0 fails
std::atomic<bool> failure_happened{false};
std::atomic<bool> tracking{false};
std::atomic_flag table_lock = ATOMIC_FLAG_INIT;
constexpr int kTableSize = 256;
void *outstanding[kTableSize];

std::atomic<unsigned> arena_microseconds{0};
// Taken in turn: on one processor a thread that allocates in a loop would
// otherwise take the arena again each time it leaves it, as the others only
// run while it sleeps inside.
std::atomic<unsigned> arena_next_ticket{0};
std::atomic<unsigned> arena_serving{0};

// Outside every lock a sanitizer knows: it yields, it does not sleep on one.
void enter_arena()
{
    const unsigned ticket = arena_next_ticket.fetch_add(1, std::memory_order_relaxed);
    while (arena_serving.load(std::memory_order_acquire) != ticket)
        sched_yield();
    usleep(arena_microseconds.load());
}

void leave_arena() { arena_serving.fetch_add(1, std::memory_order_release); }

bool in_arena(void *p)
{
    auto *c = static_cast<unsigned char *>(p);
    return c >= bootstrap_arena && c < bootstrap_arena + sizeof bootstrap_arena;
}

void *arena_alloc(size_t size)
{
    size_t rounded = (size + 15) & ~size_t{15};
    size_t at = bootstrap_used.fetch_add(rounded);
    return at + rounded <= sizeof bootstrap_arena ? bootstrap_arena + at : nullptr;
}

void resolve()
{
    resolving = true;
    real_malloc_fn = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    real_free_fn = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    resolving = false;
}

void lock_table()
{
    while (table_lock.test_and_set(std::memory_order_acquire)) {
    }
}

void unlock_table() { table_lock.clear(std::memory_order_release); }

void remember(void *p)
{
    lock_table();
    for (auto &slot : outstanding)
        if (slot == nullptr) {
            slot = p;
            unlock_table();
            return;
        }
    unlock_table();
    fputs("fault_malloc: too many allocations outstanding to track\n", stderr);
    abort();
}

void forget(void *p)
{
    lock_table();
    for (auto &slot : outstanding)
        if (slot == p)
            slot = nullptr;
    unlock_table();
}

} // namespace

extern "C" void *malloc(size_t size)
{
    if (real_malloc_fn == nullptr) {
        if (resolving)
            return arena_alloc(size);
        resolve();
    }
    if (countdown.load() > 0 && countdown.fetch_sub(1) == 1) {
        failure_happened = true;
        return nullptr;
    }
    const bool one_arena = arena_microseconds.load() != 0;
    if (one_arena)
        enter_arena();
    void *p = real_malloc_fn(size);
    if (one_arena)
        leave_arena();
    if (p != nullptr && tracking)
        remember(p);
    return p;
}

extern "C" void free(void *p)
{
    if (p == nullptr || in_arena(p))
        return;
    if (tracking)
        forget(p);
    if (real_free_fn == nullptr)
        resolve();
    const bool one_arena = arena_microseconds.load() != 0;
    if (one_arena)
        enter_arena();
    real_free_fn(p);
    if (one_arena)
        leave_arena();
}

namespace vxtest {

void fail_allocation_number(int n)
{
    lock_table();
    for (auto &slot : outstanding)
        slot = nullptr;
    unlock_table();
    failure_happened = false;
    tracking = true;
    countdown = n;
}

void stop_failing_allocations()
{
    countdown = 0;
    tracking = false;
}

void serialise_allocations(unsigned microseconds) { arena_microseconds = microseconds; }

bool allocation_failure_happened() { return failure_happened; }

int allocations_outstanding()
{
    int count = 0;
    lock_table();
    for (void *slot : outstanding)
        count += slot != nullptr;
    unlock_table();
    return count;
}

const char *allocation_failures_unavailable()
{
    // One armed failure, asked of the process's malloc: if it is granted, the
    // allocator in force is not the one above.
    static const bool failures_happen = [] {
        void *(*volatile process_malloc)(size_t) = malloc;
        fail_allocation_number(1);
        void *p = process_malloc(1);
        const bool failed = allocation_failure_happened();
        stop_failing_allocations();
        free(p);
        return failed && p == nullptr;
    }();
    return failures_happen ? nullptr
                           : "malloc is not this binary's (valgrind replaces it): no allocation can be made to fail";
}

} // namespace vxtest
