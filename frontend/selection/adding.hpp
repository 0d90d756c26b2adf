// SPDX-License-Identifier: MIT
// What add does beyond the library's mirroring, and says: links inside an added
// folder followed as the profile says (loops left out), special files, unreadable
// folders and litter left out, name clashes, replaced entries and dangling links named.
#pragma once

#include "isoprofile.h"

#include <string>
#include <vector>

namespace frontend {

// The appliance's and desktops' litter: names no image wants, in one place.
bool is_litter(const std::string &name);
std::string litter_list(); // for help texts

struct AddReport {
    std::vector<std::string> left_out; // "path: why", an entry of the source not selected
    std::vector<std::string> changed;  // "path: how", selected other than it is on the volume
    std::vector<std::string> litter;   // paths of litter left out
    std::vector<std::string> replaced; // "path: by what", an entry --replace removed for the source
};

// Mirrors the source (resolved: where; as the user named it: given) into the
// staging tree and reports. A folder meeting a folder of the selection is merged;
// replace lets an entry of the same name give way, never the rest of a folder.
// Throws Failure when the mirror itself fails.
AddReport mirror_source(const IsoImgInfo &info, const std::string &source, const std::string &where,
                        const std::string &given, bool replace, bool keep_all);

} // namespace frontend
