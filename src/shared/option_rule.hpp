// SPDX-License-Identifier: MIT
// What a profile's option fields may hold: the launch refuses a profile whose
// fields hold anything else, and the front ends refuse it before they ask.
// Header-only, as the rest of src/shared.
#pragma once

#include "charsets.hpp"
#include "isoprofile.h"

#include <cstddef>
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

// The five on/off option fields of the record: where each lies, the one
// genisoimage option it holds when on, and the other spelling older files may
// hold (rockRidge "-R"). The front ends' option table names these rows.
struct OptionField {
    size_t offset, size;
    const char *word;
    const char *also;
};
inline constexpr OptionField kOptionFields[] = {
    {offsetof(IsoImgConf, rockRidge), sizeof(IsoImgConf::rockRidge), "-r", "-R"},
    {offsetof(IsoImgConf, link), sizeof(IsoImgConf::link), "-f", nullptr},
    {offsetof(IsoImgConf, udf), sizeof(IsoImgConf::udf), "-udf", nullptr},
    {offsetof(IsoImgConf, jolietLong), sizeof(IsoImgConf::jolietLong), "-joliet-long", nullptr},
    {offsetof(IsoImgConf, allowLimitedSize), sizeof(IsoImgConf::allowLimitedSize),
     "-allow-limited-size", nullptr},
};

// The text of an option field of c, read no further than the field.
inline std::string option_field_text(const IsoImgConf &c, const OptionField &f) {
    const char *at = reinterpret_cast<const char *>(&c) + f.offset;
    return std::string(at, strnlen(at, f.size));
}

// Each of the six fields holds its own documented genisoimage option or nothing:
// the five above, and jolietCharset "-jcharset NAME" with a character set
// genisoimage knows. Any other word would reach genisoimage as an option of its
// own (-log-file, -path-list, ...): it could write a file as root or read one
// into the image.
inline bool options_allowed(const IsoImgConf &c) {
    for (const OptionField &f : kOptionFields) {
        const std::vector<std::string> w = option_words(option_field_text(c, f));
        if (w.size() > 1) return false;
        if (w.size() == 1 && w[0] != f.word && !(f.also && w[0] == f.also)) return false;
    }
    const std::vector<std::string> cs = option_words(
        std::string(c.jolietCharset, strnlen(c.jolietCharset, sizeof c.jolietCharset)));
    return cs.empty() || (cs.size() == 2 && cs[0] == "-jcharset" && known_charset(cs[1]));
}

} // namespace isoprofile
