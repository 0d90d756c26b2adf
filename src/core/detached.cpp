// SPDX-License-Identifier: MIT
#include "detached.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace isoprofile {

namespace {

// Highest descriptor number to close when close_range is not available; read
// before the fork, since the child may call only async-signal-safe functions.
int descriptor_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
        return static_cast<int>(rl.rlim_cur);
    return 65536;
}

[[noreturn]] void become(const char *folder, const char *const argv[], int shared_fd, int limit) {
    if (setsid() < 0 || chdir(folder) != 0) _exit(127);
    int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(127);
    for (int fd = 0; fd < 3; ++fd)
        if (dup2(null, fd) < 0) _exit(127);
    int first_closed = 3;
    if (shared_fd >= 0) {
        // dup2 onto itself would keep close-on-exec set.
        if (shared_fd == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(shared_fd, 3) < 0) _exit(127);
        first_closed = 4;
    }
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(first_closed), ~0u, 0u) != 0)
#endif
        for (int fd = first_closed; fd < limit; ++fd)
            close(fd);
    execve(argv[0], const_cast<char *const *>(argv), environ);
    _exit(127);
}

} // namespace

int run_detached(const char *folder, const char *const argv[], int shared_fd) {
    if (!folder || !argv || !argv[0]) return -1;
    const int limit = descriptor_limit();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) become(folder, argv, shared_fd, limit);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A caller that ignores SIGCHLD has its children reaped for it: the
        // outcome cannot be known, and the job's log will tell it.
        if (errno == ECHILD) return 0;
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace isoprofile
