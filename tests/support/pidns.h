// A case that needs a kernel id given again: it runs as the first process
// of a pid namespace of its own, where ns_last_pid picks the next id, with
// /proc mounted for that namespace. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vxtest {

// The id this pid namespace gives next.
inline bool give_next_id(uint32_t tid)
{
    const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(tid - 1);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// The exit status of `body` (0 passed, 1 failed, 2 could not arrange it), run
// in a namespace of its own; 2 where there is none, 3 when it did not finish
// within 10 s.
inline int status_in_own_pid_namespace(int (*body)())
{
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            _exit(2);
        const pid_t first = fork();
        if (first == 0) {
            // A propagation change ignores source and type; memcheck wants them readable.
            if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", 0, nullptr) != 0)
                _exit(2);
            _exit(body());
        }
        // The first process of a pid namespace ignores alarm(): bounded here.
        int status = 0;
        for (int tries = 0; tries < 200 && waitpid(first, &status, WNOHANG) == 0; ++tries)
            usleep(50 * 1000);
        if (waitpid(first, &status, WNOHANG) == 0) {
            kill(first, SIGKILL);
            (void)waitpid(first, &status, 0);
            _exit(3);
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 3;
    return WEXITSTATUS(status);
}

} // namespace vxtest
