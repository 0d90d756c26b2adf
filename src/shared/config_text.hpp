// SPDX-License-Identifier: MIT
// What the profile's configuration file can hold: the library refuses to store
// any other text, and the front ends refuse it before they ask.
#pragma once

#include "utf8.hpp"

#include <string_view>

namespace isoprofile {

// A text the configuration file can hold and give back unchanged: well-formed
// UTF-8 (the file declares it) of characters XML allows, without carriage
// returns (which a parser turns into line feeds) or other control characters
// but tab and line feed.
inline bool config_can_hold(std::string_view text) {
    unsigned cp;
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_decode(text, i, &cp);
        if (len == 0) return false;
        if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0xFFFE || cp == 0xFFFF) return false;
        i += len;
    }
    return true;
}

// The same for a C text; null (no text) can be held.
inline bool config_can_hold(const char *text) {
    return !text || config_can_hold(std::string_view(text));
}

} // namespace isoprofile
