// SPDX-License-Identifier: MIT
#include "output.hpp"
#include "words.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace frontend {

Output &output() {
    static Output o;
    return o;
}

namespace {
FILE *g_error_stream = nullptr;
} // namespace

FILE *error_stream() {
    return g_error_stream ? g_error_stream : stderr;
}

void silence_library_messages() {
    fflush(stderr);
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0) return;
    g_error_stream = fdopen(saved, "w");
    // As the standard error was: every message out at once, also to a file.
    if (g_error_stream) setvbuf(g_error_stream, nullptr, _IONBF, 0);
    dup2(null, STDERR_FILENO);
    close(null);
}

} // namespace frontend
