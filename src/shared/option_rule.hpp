// SPDX-License-Identifier: MIT
// What a profile's option fields may hold: the launch refuses a profile whose
// fields hold anything else, and the front ends refuse it before they ask.
// Header-only, as the rest of src/shared.
#pragma once

#include "charsets.hpp"
#include "isoprofile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace isoprofile {

// An option field split at spaces; runs of spaces separate like one.
inline std::vector<std::string> option_words(const std::string &field_text) {
    std::vector<std::string> words;
    size_t i = 0;
    while ((i = field_text.find_first_not_of(' ', i)) != std::string::npos) {
        size_t end = field_text.find(' ', i);
        if (end == std::string::npos) end = field_text.size();
        words.push_back(field_text.substr(i, end - i));
        i = end;
    }
    return words;
}

// Each of the six fields holds its own documented genisoimage option or nothing:
// rockRidge "-r" or "-R", link "-f", udf "-udf", jolietLong "-joliet-long",
// allowLimitedSize "-allow-limited-size", jolietCharset "-jcharset NAME" with a
// character set genisoimage knows. Any other word would reach genisoimage as an
// option of its own (-log-file, -path-list, ...): it could write a file as root
// or read one into the image.
inline bool options_allowed(const IsoImgConf &c) {
    auto text = [](const char *f, size_t n) { return std::string(f, strnlen(f, n)); };
    struct Allowed {
        std::string text;
        std::vector<const char *> options;
    } const fields[] = {
        {text(c.rockRidge, sizeof c.rockRidge), {"-r", "-R"}},
        {text(c.link, sizeof c.link), {"-f"}},
        {text(c.udf, sizeof c.udf), {"-udf"}},
        {text(c.jolietLong, sizeof c.jolietLong), {"-joliet-long"}},
        {text(c.allowLimitedSize, sizeof c.allowLimitedSize), {"-allow-limited-size"}}};
    for (const Allowed &f : fields) {
        const std::vector<std::string> w = option_words(f.text);
        if (w.size() > 1) return false;
        if (w.size() == 1 && std::none_of(f.options.begin(), f.options.end(),
                                          [&](const char *o) { return w[0] == o; }))
            return false;
    }
    const std::vector<std::string> cs = option_words(text(c.jolietCharset, sizeof c.jolietCharset));
    return cs.empty() || (cs.size() == 2 && cs[0] == "-jcharset" && known_charset(cs[1]));
}

} // namespace isoprofile
