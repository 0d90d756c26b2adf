// SPDX-License-Identifier: MIT
// printf into a heap text of exactly the length needed; null on failure.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace isoplatform {

// Not vasprintf: glibc's (up to 2.36) writes its closing NUL one byte past its
// buffer when the text fills that buffer exactly and the final realloc fails.
inline char *heap_vformat(const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    char *out = n < 0 ? nullptr : static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (out && vsnprintf(out, static_cast<size_t>(n) + 1, fmt, again) != n) {
        free(out);
        out = nullptr;
    }
    va_end(again);
    return out;
}

} // namespace isoplatform
