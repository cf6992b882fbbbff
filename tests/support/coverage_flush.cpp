// A coverage build writes its counts as the process exits. A child that
// ends with _exit (a bounded case, a death test's statement, a fork child)
// or aborts on an assertion would take its counts with it: the test
// program's _exit and a handler for SIGABRT write them first.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void __gcov_dump(void);

extern "C" [[noreturn]] void _exit(int status) noexcept
{
    __gcov_dump();
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

namespace {

void write_counts_then_abort(int signal)
{
    __gcov_dump();
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Before main, and so before any test installs a handler of its own.
const bool kCountsWrittenOnAbort = signal(SIGABRT, write_counts_then_abort) != SIG_ERR;

} // namespace
