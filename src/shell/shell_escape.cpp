// SPDX-License-Identifier: MIT
// Escaping of names, paths and option words for one unquoted shell word.
#include "shell_escape.hpp"
#include "isoprofile.h"

#include <cstring>

namespace {

// Bytes copied bare: letters, digits, "%+./:_" and every byte from 0x80 up.
bool copied_without_backslash(unsigned char c) {
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c == '%' || c == '+' || c == '.' || c == '/' || c == ':' || c == '_';
}

} // namespace

// A newline cannot take a backslash: sh reads backslash-newline as a line
// continuation and drops both. It is written as a quoted newline ('<newline>')
// instead, so that every byte reaches the command as itself.
extern "C" char *shell_string_encode(const char *text) {
    if (!text) return nullptr;
    size_t n = 0, newlines = 0;
    for (const char *p = text; *p; ++p, ++n)
        newlines += (*p == '\n');
    // 2n + 1 as for a backslash per byte; each newline needs one byte more.
    char *out = static_cast<char *>(std::malloc(2 * n + newlines + 1));
    if (!out) return nullptr;
    char *w = out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p == '\n') {
            *w++ = '\'';
            *w++ = '\n';
            *w++ = '\'';
        } else {
            if (!copied_without_backslash(*p)) *w++ = '\\';
            *w++ = static_cast<char>(*p);
        }
    }
    *w = '\0';
    return out;
}

namespace isoprofile {

HeapText escaped(const char *text) {
    return HeapText(shell_string_encode(text));
}

} // namespace isoprofile
