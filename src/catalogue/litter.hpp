// SPDX-License-Identifier: MIT
// What interrupted operations leave behind, and its sweep. Every hidden folder or
// file an operation makes (profile_files.hpp) is removed by that operation however
// it ends, but a killed process removes nothing: the next operation on the profile
// and the refresh recognise its litter by name and age (or, where the maker holds
// a lock on it or is a job, by that maker being gone) and remove it.
#pragma once

#include "../shared/catalogue_rules.hpp"
#include "isoprofile.h"

#include <ctime>
#include <string>

namespace isoprofile {

// A restore or a check runs for seconds or minutes; one whose folder has not
// changed for this long has ended.
inline constexpr time_t kLitterAgeSeconds = 600;

// In the profile directory: .restore.*, .check.*, .probe.* and the archive's part
// file, when unchanged for kLitterAgeSeconds and not locked (a restore holds its
// folder locked while it runs); in the destination, the image's part
// file, when no job of the profile runs. The caller may hold the profile lock.
void sweep_profile_litter(const IsoImgInfo &info);
// The same with the profile's configuration already read.
void sweep_profile_litter(const IsoImgInfo &info, const ConfigRead &config);

// In the isodata folder of every mounted volume: the .removed.* folders that no
// deletion holds (a deletion holds the profile lock on the folder it renamed).
void sweep_removed_profiles();

} // namespace isoprofile
