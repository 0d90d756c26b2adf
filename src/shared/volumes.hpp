// SPDX-License-Identifier: MIT
// The volume rule, shared by the library and the front ends: the library works
// only on folders of the appliance's mounted data volumes, and keeps its profiles
// in one folder of each volume, which nothing selects or mirrors.
#pragma once

#include <string>
#include <sys/stat.h>

namespace isoprofile {

inline constexpr char kVolumesRoot[] = "/mnt/HD";
// The folder of a volume that holds the profile root; as a path component it
// marks a path as the profiles' own, never a user's file.
inline constexpr char kSystemFolder[] = ".systemfile";
// The profile root of a volume, relative to the volume.
inline constexpr char kProfileRoot[] = ".systemfile/isodata";

// "/mnt/HD/<volume>" for a path at or below a volume, "" for any other path.
// Reads the text only.
inline std::string volume_of(const std::string &path) {
    const std::string root = std::string(kVolumesRoot) + "/";
    if (path.compare(0, root.size(), root) != 0) return "";
    const size_t end = path.find('/', root.size());
    if (end == root.size() || path.size() == root.size()) return "";
    return path.substr(0, end);
}

// A canonical absolute path (no link, no "." or "..") that is a mounted volume
// /mnt/HD/<volume> or lies below one. A folder of that name that is not a mount
// point (on the device of /mnt/HD) is part of the root file system, not a volume.
inline bool on_mounted_volume(const std::string &real_path) {
    const std::string volume = volume_of(real_path);
    struct stat vol, parent;
    return !volume.empty() && stat(volume.c_str(), &vol) == 0 && S_ISDIR(vol.st_mode) &&
           stat(kVolumesRoot, &parent) == 0 && vol.st_dev != parent.st_dev;
}

// Whether one component of path is the profiles' folder (".systemfile"); a
// name that merely contains it ("notes.systemfile.txt") is a user's file.
inline bool in_profile_root(const std::string &path) {
    const std::string name = kSystemFolder;
    for (size_t at = path.find(name); at != std::string::npos; at = path.find(name, at + 1)) {
        const size_t end = at + name.size();
        if ((at == 0 || path[at - 1] == '/') && (end == path.size() || path[end] == '/'))
            return true;
    }
    return false;
}

} // namespace isoprofile
