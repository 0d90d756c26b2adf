// SPDX-License-Identifier: MIT
// The library's world: folders on the appliance's mounted data volumes.
#pragma once

#include <string>
#include <sys/stat.h>

namespace isoprofile {

inline constexpr char kVolumesRoot[] = "/mnt/HD";

// A canonical absolute path (no link, no "." or "..") that is a mounted volume
// /mnt/HD/<volume> or lies below one. A folder of that name that is not a mount
// point is part of the root file system, not a volume.
inline bool on_mounted_volume(const std::string &real_path) {
    const std::string root = std::string(kVolumesRoot) + "/";
    if (real_path.compare(0, root.size(), root) != 0) return false;
    const size_t end = real_path.find('/', root.size());
    const std::string volume = real_path.substr(0, end);
    if (volume.size() == root.size()) return false; // "/mnt/HD/" itself
    struct stat vol, parent;
    return stat(volume.c_str(), &vol) == 0 && S_ISDIR(vol.st_mode) &&
           stat(kVolumesRoot, &parent) == 0 && vol.st_dev != parent.st_dev;
}

} // namespace isoprofile
