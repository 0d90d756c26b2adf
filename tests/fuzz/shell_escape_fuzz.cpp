// SPDX-License-Identifier: MIT
// Escaping round trip: the escaped text, read back as sh reads one unquoted word
// (backslash escapes and single-quoted parts), is the input; and nothing in it
// could end the word or start another command.
#include "isoprofile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static bool read_word(const char *s, std::string *out) {
    for (; *s; ++s) {
        if (*s == '\\') {
            if (!*++s || *s == '\n') return false; // a line continuation would drop bytes
            *out += *s;
        } else if (*s == '\'') {
            const char *end = strchr(s + 1, '\'');
            if (!end) return false;
            out->append(s + 1, end);
            s = end;
        } else if (strchr(" \t\n;&|<>()$`\"*?[#~=", *s)) {
            return false; // would split, redirect, expand or glob
        } else {
            *out += *s;
        }
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    in = in.c_str();
    char *e = shell_string_encode(in.c_str());
    if (!e) abort();
    std::string back;
    if (!read_word(e, &back) || back != in) abort();
    free(e);
    return 0;
}
