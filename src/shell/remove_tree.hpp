// SPDX-License-Identifier: MIT
// The library's one removal of a folder and everything in it.
#pragma once

#include <string>

namespace isoprofile {

// "rm -rf -- <path>" through the command runner. A relative or empty path is
// refused (-1): it would act wherever the caller's working directory is. The
// runner's result otherwise.
int remove_tree(const std::string &absolute_path);

} // namespace isoprofile
