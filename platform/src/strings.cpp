// SPDX-License-Identifier: MIT
// Heap-text helpers of the support library.
#include "heap_format.hpp"
#include "isoplatform.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" char *LIB_Velto_Strdup(const char *text) {
    if (!text) return nullptr;
    return strdup(text);
}

extern "C" char *LIB_Velto_Strdup_Printf(const char *fmt, ...) {
    if (!fmt) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    char *out = isoplatform::heap_vformat(fmt, ap);
    va_end(ap);
    return out;
}

extern "C" char *LIB_Velto_Strdup_Replace_Str(const char *text, const char *search,
                                              const char *replacement) {
    if (!text) return nullptr;
    if (!search || !*search) return strdup(text);
    if (!replacement) replacement = "";
    const size_t slen = strlen(search), rlen = strlen(replacement);
    size_t hits = 0;
    // The search resumes past each match, so hits never overlap: "aa" in "aaa" counts once. The
    // copy loop below steps the same way, which keeps the count equal to what it writes.
    for (const char *p = strstr(text, search); p; p = strstr(p + slen, search))
        ++hits;
    const size_t tlen = strlen(text);
    // Only a longer replacement can overflow the size, and dividing keeps the test itself from
    // wrapping.
    if (rlen > slen && hits > (SIZE_MAX - tlen - 1) / (rlen - slen)) return nullptr;
    // For "a-b-c" with "-" replaced by "--" this is 5 + 4 - 2 + 1 = 8 bytes.
    char *out = static_cast<char *>(malloc(tlen + hits * rlen - hits * slen + 1));
    if (!out) return nullptr;
    char *w = out;
    const char *r = text;
    for (const char *p = strstr(r, search); p; p = strstr(r, search)) {
        memcpy(w, r, static_cast<size_t>(p - r));
        w += p - r;
        memcpy(w, replacement, rlen);
        w += rlen;
        r = p + slen;
    }
    strcpy(w, r);
    return out;
}

extern "C" void *LIB_Velto_Malloc(size_t size) {
    // A zero size still asks for one byte, so null means failure only.
    return calloc(1, size ? size : 1);
}

extern "C" uint64_t LIB_Velto_Strtoull(const char *text) {
    if (!text) return 0;
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        unsigned d = static_cast<unsigned>(*text - '0');
        // Tests v * 10 + d against the limit without computing it. At v = 1844674407370955161 a 5
        // still fits and gives UINT64_MAX, while a 6 saturates.
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}
