/*
 * The Linux/NPTL side of the thread family: kernel thread ids, the mapping
 * of the 0..255 priority scale onto the scheduler, and the unwinder that
 * cancellation needs. The suspension of one thread has a unit of its own
 * (ossuspend.h).
 */
#ifndef VANTRIX_OSPLATFORM_H
#define VANTRIX_OSPLATFORM_H

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vantrix {

/* ---- kernel thread id and scheduler ---------------------------------- */
/* The scheduler's id of the calling thread alone; getpid() names the
   whole process under NPTL. The raw call serves C libraries before 2.30. */
inline uint32_t kernel_thread_id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

struct SchedulingChoice {
    int policy;
    int priority;
};

/* 0..175 the normal class, which has no priorities on Linux (the kernel
   refuses any but 0 there); round robin up to 225 and first in first out
   above, both at half the priority less 28. */
inline SchedulingChoice scheduling_for(uint32_t dwPriority)
{
    const int real_time = static_cast<int>(dwPriority / 2) - 28;
    if (dwPriority > 225)
        return {SCHED_FIFO, real_time};
    if (dwPriority > 175)
        return {SCHED_RR, real_time};
    return {SCHED_OTHER, 0};
}

#ifndef SCHED_DEADLINE
#define SCHED_DEADLINE 6
#endif
#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

/* The classes that priority inheritance serves. The kernel's answer carries
   the reset-on-fork flag (rtkit, chrt -R and systemd set it), which is no
   class of its own. */
inline bool is_real_time_class(long policy)
{
    if (policy < 0)
        return false;
    const long policy_class = policy & ~static_cast<long>(SCHED_RESET_ON_FORK);
    return policy_class == SCHED_FIFO || policy_class == SCHED_RR || policy_class == SCHED_DEADLINE;
}

/* The kernel call, as musl's wrapper refuses. */
inline bool calling_thread_is_real_time()
{
    return is_real_time_class(syscall(SYS_sched_getscheduler, 0));
}

/* The 18th field of a thread's stat line: the priority the kernel runs it
   at now, below 0 exactly for a real-time one, its own or lent to it by a
   priority-inheriting lock it holds. The name, in parentheses, may hold
   spaces and parentheses of its own: the fields after it are counted from
   its last closing one. */
inline bool stat_line_shows_real_time_priority(const char *line)
{
    constexpr int kPriorityField = 18;
    const char *field = strrchr(line, ')'); /* ends field 2 */
    for (int ended = 2; field != nullptr && ended < kPriorityField; ++ended)
        field = strchr(field + 1, ' ');
    return field != nullptr && field[1] == '-';
}

/* Whether the calling thread runs at a real-time priority now, whatever its
   class. Raw calls: no cancellation point, nothing allocated; false where
   the file cannot be read (no /proc, or a kernel before 3.17). */
inline bool calling_thread_runs_at_real_time_priority()
{
    char line[512];
    const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const long length = syscall(SYS_read, fd, line, sizeof line - 1);
    (void)syscall(SYS_close, fd);
    if (length <= 0)
        return false;
    line[length] = '\0';
    return stat_line_shows_real_time_priority(line);
}

/* The kernel's scheduling of thread tid, class flags included, read with
   the kernel calls: musl's wrappers refuse with ENOSYS. False when it
   answers none. */
inline bool kernel_scheduling_of(uint32_t tid, int *policy, sched_param *param)
{
    *policy = static_cast<int>(syscall(SYS_sched_getscheduler, static_cast<pid_t>(tid)));
    return *policy >= 0 && syscall(SYS_sched_getparam, static_cast<pid_t>(tid), param) == 0;
}

/*
 * Through the threads library, so that its view of the thread stays the
 * kernel's: glibc answers pthread_getschedparam, and bases its
 * priority-ceiling mutexes, on a copy that only its own calls update (musl
 * asks the kernel). The kernel may refuse a real-time policy (no
 * privilege); the thread then keeps its scheduling, and the copy is set to
 * what the kernel kept: a thread starts with its creator's copy, which is
 * stale where another process moved the creator or the class was reset on
 * creation. A deadline class can be set by neither call and stays.
 */
inline void apply_scheduling(pthread_t thread, uint32_t tid, uint32_t dwPriority)
{
    const SchedulingChoice choice = scheduling_for(dwPriority);
    sched_param param{};
    param.sched_priority = choice.priority;
    if (pthread_setschedparam(thread, choice.policy, &param) == 0)
        return;
    int kept_policy = SCHED_OTHER;
    sched_param kept{};
    if (kernel_scheduling_of(tid, &kept_policy, &kept))
        (void)pthread_setschedparam(thread, kept_policy, &kept);
}

/* ---- cancellation ------------------------------------------------------ */

/* glibc loads its unwinder, libgcc_s.so.1, inside pthread_cancel and aborts
   the process where it cannot ("libgcc_s.so.1 must be installed for
   pthread_cancel to work"): load it beforehand, and cancel only where it
   loaded. It stays loaded, as glibc's own load would keep it. */
#ifdef __GLIBC__
constexpr bool kCancelNeedsUnwinder = true;
#else
constexpr bool kCancelNeedsUnwinder = false;
#endif

constexpr char kUnwinder[] = "libgcc_s.so.1";

inline bool unwinder_loaded = false;
inline pthread_once_t unwinder_once = PTHREAD_ONCE_INIT;

/* Already loaded in most programs (libstdc++ needs it); otherwise loaded
   here, once, away from any cancel. */
inline void load_unwinder()
{
    void *unwinder = dlopen(kUnwinder, RTLD_NOW | RTLD_NOLOAD);
    if (unwinder == nullptr)
        unwinder = dlopen(kUnwinder, RTLD_NOW);
    unwinder_loaded = unwinder != nullptr;
}

/* Settled once per process. dlopen may be a cancellation point: callers
   keep cancellation disabled around the first call. */
inline bool cancellation_possible()
{
    if constexpr (!kCancelNeedsUnwinder)
        return true;
    (void)pthread_once(&unwinder_once, load_unwinder);
    return unwinder_loaded;
}

/*
 * AddressSanitizer does not see a cancel's unwinding out of a blocking call
 * (glibc unwinds from its cancellation signal and jumps back to the frame of
 * the cleanup), so the poison of the frames unwound stays where the cleanup
 * and the thread's exit then run, and their own stack would be reported.
 * The cleanup forgets it: from a little above its own frame down to as deep
 * as anything that runs after it reaches.
 */
inline void forget_unwound_frames()
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kAbove = 4 * 1024;
    constexpr size_t kBelow = 32 * 1024;
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(here - kBelow), kBelow + kAbove);
#endif
}

/* A cancel that acts at the next call unwinds the library's frames above it
   unseen by AddressSanitizer, whose poison of them would then be reported
   under the cleanup handlers: forget it first, as the compiler does before
   a call that does not return. */
inline void prepare_to_unwind_here()
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_handle_no_return();
#endif
}

} // namespace vantrix

#endif /* VANTRIX_OSPLATFORM_H */
