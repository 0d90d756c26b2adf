// SPDX-License-Identifier: MIT
#include "profile_dir_name.hpp"

#include "isoplatform.h"

#include <cstring>

namespace isoprofile {

ProfileDirName parse_profile_dir_name(const char *name, const char *mac) {
    ProfileDirName out{};
    out.ours = strncmp(name, mac, kMacLength) == 0;
    // The stamp begins one separator after the MAC. A name too short to hold one gives an empty
    // stamp instead of a read past its end.
    const char *stamp = strlen(name) > kMacLength + 1 ? name + kMacLength + 1 : "";
    out.id = LIB_Velto_Strtoull(stamp);
    strncpy(out.date, stamp, 8);
    return out;
}

} // namespace isoprofile
