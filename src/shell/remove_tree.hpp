// SPDX-License-Identifier: MIT
// The library's one removal of a folder and everything in it.
#pragma once

#include <string>

namespace isoprofile {

// "rm -rf -- <path>" through the command runner. A relative or empty path is
// refused (-1): it would act wherever the caller's working directory is. The
// runner's result otherwise.
int remove_tree(const std::string &absolute_path);

// The same in the process, allocating nothing (entries read with getdents64 into a
// buffer on the stack): for an owner's destructor, which must leave nothing even
// when memory has run out. Links are removed, never followed.
void remove_folder_now(const std::string &absolute_path);

} // namespace isoprofile
