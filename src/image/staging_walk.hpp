// SPDX-License-Identifier: MIT
// The launch's one walk of a staging tree: whether everything in it stays on the
// volumes, and an upper bound of the image genisoimage would make of it.
#pragma once

#include <cstdint>
#include <string>

namespace isoprofile {

struct StagingWalk {
    // Every entry is a real folder, a regular file or a link; every link is
    // canonical and absolute, on a mounted volume, each component of its target
    // an existing folder that is not a link, ending in a regular file.
    bool confined = false;
    // An upper bound of the image in kilobytes (1000 bytes), whatever the names,
    // for the options the library allows (Rock Ridge, Joliet with long names,
    // UDF, links followed); meaningful when confined.
    uint64_t bound_kb = 0;
};

StagingWalk walk_staging_tree(const std::string &tree);

} // namespace isoprofile
