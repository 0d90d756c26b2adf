// SPDX-License-Identifier: MIT
// A name as genisoimage writes it for Joliet (and its UDF) readers.
#pragma once

#include "utf8.hpp"

#include <cstring>
#include <string>

namespace frontend {

// The first max Joliet units of name (whole characters).
inline std::string joliet_cut(const std::string &name, size_t max) {
    size_t units = 0, i = 0;
    while (i < name.size()) {
        size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(name[i]));
        if (len == 0) len = 1;
        size_t u = len == 4 ? 2 : 1;
        if (units + u > max) break;
        units += u;
        i += len;
    }
    return name.substr(0, i);
}

// genisoimage (1.1.11) ends a Joliet name at its first character outside the BMP.
inline std::string before_first_astral(const std::string &name) {
    for (size_t i = 0; i < name.size();) {
        const size_t len = isoprofile::utf8_sequence_length(static_cast<unsigned char>(name[i]));
        if (len == 4) return name.substr(0, i);
        i += len == 0 ? 1 : len;
    }
    return name;
}

// The name as Joliet (and genisoimage's UDF) writes it: * : ; ? \ and control
// characters become "_".
inline std::string joliet_mapped(const std::string &name) {
    std::string out = name;
    for (char &c : out)
        if (strchr("*:;?\\", c) || static_cast<unsigned char>(c) < 0x20) c = '_';
    return out;
}

} // namespace frontend
