// SPDX-License-Identifier: MIT
// The catalogue's parsing of directory names.
#include "catalogue/profile_dir_name.hpp"
#include "isoplatform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace isoprofile;

// Cuts the input at its first NUL, parses it, and compares the result with values worked out
// separately: a 12-character prefix decides ours, one character is skipped, and the stamp from
// offset 13 gives id and date.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string name(reinterpret_cast<const char *>(data), size);
    name = name.c_str();
    ProfileDirName p = parse_profile_dir_name(name.c_str(), "02005E100001");
    if (p.ours != (name.compare(0, 12, "02005E100001") == 0 && name.size() >= 12)) abort();
    const std::string stamp = name.size() > 13 ? name.substr(13) : "";
    if (p.id != LIB_Velto_Strtoull(stamp.c_str())) abort();
    if (std::string(p.date) != stamp.substr(0, 8)) abort();
    return 0;
}
