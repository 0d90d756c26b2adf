// SPDX-License-Identifier: MIT
// The one reading of UTF-8, shared by the library and the front ends.
#pragma once

#include <cstddef>
#include <string_view>

namespace isoprofile {

// Length of the UTF-8 sequence a byte begins: 1 for ASCII, 2 to 4 for a lead
// byte, 0 for a continuation byte or a byte no sequence begins with.
inline size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 0;
}

inline bool utf8_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The well-formed UTF-8 sequence at text[at]: its length, and its code point in
// *cp; 0 for a sequence cut short, an overlong form ("\300\257" for "/"), a
// surrogate or a value beyond U+10FFFF.
inline size_t utf8_decode(std::string_view text, size_t at, unsigned *cp) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    const size_t len = utf8_sequence_length(lead);
    if (len == 0 || at + len > text.size()) return 0;
    unsigned value = len == 1 ? lead : lead & (0x3F >> (len - 1));
    for (size_t i = 1; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (!utf8_continuation(c)) return 0;
        value = (value << 6) | (c & 0x3F);
    }
    static const unsigned kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kMin[len] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    *cp = value;
    return len;
}

// Whether text is well-formed UTF-8 throughout.
inline bool valid_utf8(std::string_view text) {
    unsigned cp;
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_decode(text, i, &cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

} // namespace isoprofile
