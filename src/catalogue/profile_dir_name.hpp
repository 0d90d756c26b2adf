// SPDX-License-Identifier: MIT
// The catalogue's reading of profile directory names "<MAC>_<YYYYmmddHHMMSS>".
#pragma once

#include <cstddef>
#include <cstdint>

namespace isoprofile {

// Characters of the MAC text that begins a profile directory name.
inline constexpr size_t kMacLength = 12;

struct ProfileDirName {
    bool ours;     // the first 12 characters are this appliance's MAC text
    uint64_t id;   // the stamp's leading digits as a number
    char date[16]; // the stamp's first 8 characters (fewer when it is shorter)
};

// The stamp is what follows the 13th character; the 13th is not examined.
ProfileDirName parse_profile_dir_name(const char *name, const char *mac);

} // namespace isoprofile
