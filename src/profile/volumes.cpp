// SPDX-License-Identifier: MIT
#include "volumes.hpp"

#include <cstring>
#include <sys/stat.h>

namespace isoprofile {

// Checks the path's text first, then compares device numbers: the volume folder counts as mounted
// when its st_dev differs from its parent's, and a failed stat gives false.
bool on_mounted_volume(const std::string &real_path) {
    const std::string root = std::string(kVolumesRoot) + "/";
    if (real_path.compare(0, root.size(), root) != 0) return false;
    // "/mnt/HD/HD_a2/x" gives end 13 and volume "/mnt/HD/HD_a2"; with no further slash, npos keeps
    // the whole path.
    const size_t end = real_path.find('/', root.size());
    const std::string volume = real_path.substr(0, end);
    if (volume.size() == root.size()) return false; // "/mnt/HD/" itself
    struct stat vol, parent;
    return stat(volume.c_str(), &vol) == 0 && S_ISDIR(vol.st_mode) &&
           stat(kVolumesRoot, &parent) == 0 && vol.st_dev != parent.st_dev;
}

} // namespace isoprofile
