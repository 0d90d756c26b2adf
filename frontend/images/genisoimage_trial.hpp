// SPDX-License-Identifier: MIT
// genisoimage run on a copy of the names (shadow_tree.hpp) with the profile's own
// options, and what it said of them.
#pragma once

#include <string>
#include <vector>

namespace frontend {

struct Trial {
    bool ran = false;     // genisoimage was started and ended with status 0
    bool no_room = false; // it said a volume is full
    // Its own words when it refused the names (it then writes no image).
    std::vector<std::string> refused;
    // The names it cannot write ("Incorrectly encoded string (NAME) encountered").
    std::vector<std::string> bad_names;
};

// From inside folder, genisoimage writes the tree folder/t to output (a name in
// folder, or /dev/null) under options (the library's build options, which end
// with the option that names the output). Short paths: genisoimage looks up
// every name by its path.
Trial genisoimage_trial(const std::string &folder, const std::string &options,
                        const std::string &output);

} // namespace frontend
