// SPDX-License-Identifier: MIT
// The one reading of UTF-8 sequence lengths, shared by the library and the tool.
#pragma once

#include <cstddef>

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

} // namespace isoprofile
