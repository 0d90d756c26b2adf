// SPDX-License-Identifier: MIT
#include "remove_tree.hpp"

#include "isoplatform.h"
#include "shell_escape.hpp"

namespace isoprofile {

namespace {
constexpr const char kRemoveTree[] = "rm -rf -- %s";
} // namespace

int remove_tree(const std::string &absolute_path) {
    if (absolute_path.empty() || absolute_path[0] != '/') return -1;
    // The command's %s stands unquoted, so the path is escaped first. Null here means that memory
    // ran out, and then no command runs.
    HeapText path = escaped(absolute_path.c_str());
    if (!path) return -1;
    return LIB_Velto_System(kRemoveTree, path.get());
}

} // namespace isoprofile
