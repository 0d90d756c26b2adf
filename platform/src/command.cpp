// SPDX-License-Identifier: MIT
// Command runner of the support library: one command line, run by /bin/sh.
#include "heap_format.hpp"
#include "isoplatform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char **environ;

namespace {

int run_shell(const char *cmd) {
    pid_t pid;
    char sh_name[] = "sh";
    char dash_c[] = "-c";
    char *argv[] = {sh_name, dash_c, const_cast<char *>(cmd), nullptr};
    // The shell gets the standard streams only: a background job it starts (a
    // build) must not hold the caller's other files and sockets open for hours.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1; // killed by a signal
}

} // namespace

extern "C" int LIB_Velto_System(const char *fmt, ...) {
    if (!fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    char *cmd = isoplatform::heap_vformat(fmt, ap);
    va_end(ap);
    if (!cmd) return -1;
    int rc = run_shell(cmd);
    free(cmd);
    return rc;
}

extern "C" FILE *LIB_Velto_Popen(const char *mode, const char *fmt, ...) {
    if (!mode || !fmt || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    char *cmd = isoplatform::heap_vformat(fmt, ap);
    va_end(ap);
    if (!cmd) return nullptr;
    // "e": our end of the pipe is not inherited by later children.
    std::string m = std::string(mode) + "e";
    FILE *f = popen(cmd, m.c_str());
    free(cmd);
    return f;
}
