// SPDX-License-Identifier: MIT
// The Joliet character sets a profile may name: genisoimage's own tables, or a
// name the system's iconv converts (genisoimage then takes it from there).
// Header-only: the tool checks --charset by the same rule before it stores it.
#pragma once

#include <cctype>
#include <cstring>
#include <iconv.h>
#include <string>
#include <strings.h>

namespace isoprofile {

inline bool known_charset(const std::string &name) {
    static const char *const kTables[] = {
        "default",   "iso8859-1", "iso8859-2", "iso8859-3",  "iso8859-4",  "iso8859-5", "iso8859-6",
        "iso8859-7", "iso8859-8", "iso8859-9", "iso8859-14", "iso8859-15", "cp437",     "cp737",
        "cp775",     "cp850",     "cp852",     "cp855",      "cp857",      "cp860",     "cp861",
        "cp862",     "cp863",     "cp864",     "cp865",      "cp866",      "cp869",     "cp874",
        "cp1250",    "cp1251",    "cp10000",   "cp10006",    "cp10007",    "cp10029",   "cp10079",
        "cp10081",   "koi8-r",    "koi8-u",    "utf-8",      "utf8"};
    // A name is one word that cannot be read as an option.
    if (name.empty() || name[0] == '-' || name.size() > 40) return false;
    for (char ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)) && !strchr("-_.:", ch)) return false;
    for (const char *t : kTables)
        if (strcasecmp(t, name.c_str()) == 0) return true;
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv_close(cd);
    return true;
}

} // namespace isoprofile
