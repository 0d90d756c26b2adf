// SPDX-License-Identifier: MIT
// The one reading of UTF-8, shared by the library and the front ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// UTF-16 (big-endian, as Joliet records hold names) to UTF-8; a surrogate pair is
// one character, a lone surrogate is written as it stands.
inline std::string utf16be_to_utf8(const unsigned char *raw, size_t len) {
    std::string out;
    for (size_t i = 0; i + 1 < len; i += 2) {
        uint32_t c = static_cast<uint32_t>(raw[i]) << 8 | raw[i + 1];
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < len) {
            const uint32_t lo = static_cast<uint32_t>(raw[i + 2]) << 8 | raw[i + 3];
            if (lo >= 0xDC00 && lo < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 63));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 63));
            out += static_cast<char>(0x80 | (c & 63));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 63));
            out += static_cast<char>(0x80 | (c >> 6 & 63));
            out += static_cast<char>(0x80 | (c & 63));
        }
    }
    return out;
}

} // namespace isoprofile
