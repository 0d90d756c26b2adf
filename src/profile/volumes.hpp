// SPDX-License-Identifier: MIT
// The library's world: folders on the appliance's mounted data volumes.
#pragma once

#include <string>

namespace isoprofile {

inline constexpr char kVolumesRoot[] = "/mnt/HD";

// A canonical absolute path (no link, no "." or "..") that is a mounted volume
// /mnt/HD/<volume> or lies below one. A folder of that name that is not a mount
// point is part of the root file system, not a volume.
bool on_mounted_volume(const std::string &real_path);

} // namespace isoprofile
