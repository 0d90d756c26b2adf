// SPDX-License-Identifier: MIT
// What interrupted operations leave behind, and its sweep. Every hidden folder or
// file an operation makes (profile_files.hpp) is removed by that operation however
// it ends, but a killed process removes nothing: the next operation on the profile
// and the refresh recognise its leftovers by name and remove it once its maker is
// gone (leftover_rule.hpp).
#pragma once

#include "../shared/catalogue_rules.hpp"
#include "isoprofile.h"

#include <string>

namespace isoprofile {

// In the profile directory: .restore.*, .check.*, .probe.* and the archive's part
// file, by leftover_rule.hpp's rule; in the work directory, the image of a build
// that no longer runs (stopped or killed); in the destination, the image's part
// file, when no job of the profile runs. The caller may hold the profile lock.
void sweep_profile_leftovers(const IsoImgInfo &info);
// The same with the profile's configuration already read.
void sweep_profile_leftovers(const IsoImgInfo &info, const ConfigRead &config);

// In the isodata folder of every mounted volume: the .removed.* folders that no
// deletion holds (a deletion holds the profile lock on the folder it renamed).
void sweep_removed_profiles();

} // namespace isoprofile
