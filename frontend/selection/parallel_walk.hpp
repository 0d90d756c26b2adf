// SPDX-License-Identifier: MIT
// The staging walk of the check before a build, spread over a few threads: the
// same answer as walk_staging_tree without a list of refusals, sooner on a
// machine with more than one core. The library's own walk stays on one thread.
#pragma once

#include "staging_walk.hpp"

#include <ctime>
#include <string>

namespace frontend {

isoprofile::StagingWalk walk_staging_tree_in_threads(const std::string &tree,
                                                     const struct timespec *since);

} // namespace frontend
