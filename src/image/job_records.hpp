// SPDX-License-Identifier: MIT
// The job helper's steps that read the build list (build_list.hpp). Each says
// why it failed on standard error, which the job's log keeps, and returns the
// helper's exit status (0, or 1).
#pragma once

#include "../shared/build_list.hpp"

namespace isoprofile {

//   isoprofile-job sums LIST TREE
// Hashes every file of the list, each opened without following a link and
// checked against the identity the list gives before and after it is read, and
// writes the checksum list into TREE's root; progress lines on standard output.
int hash_build_list(const char *list, const char *tree);

//   isoprofile-job recheck LIST
// Every source is still the file the list names (not replaced, not written to).
int recheck_build_list(const char *list);

//   isoprofile-job keep NAME
// In the work directory: the snapshot NAME and the build list become the
// profile's record of its image (../NAME.built, ../NAME.built-list).
int keep_snapshot(const char *name);

} // namespace isoprofile
