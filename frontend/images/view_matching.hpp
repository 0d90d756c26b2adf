// SPDX-License-Identifier: MIT
// Which entry of the selection each name of a probe image's view is: files by
// the number their time holds (shadow_tree.hpp), folders by the files below
// them, and an empty folder by being the only one left in its parent.
#pragma once

#include "image_records.hpp"
#include "probe.hpp"

#include <set>
#include <string>
#include <vector>

namespace frontend {

// The probe's entries by number: their paths, their slots in Probe::names, and
// whether each is a folder.
struct Numbered {
    const std::vector<std::string> &paths;
    std::vector<ViewNames *> names;
    std::vector<bool> folder;
};

// Fills the view's names in p.names, whose entries all exist beforehand (only
// looked up, never added, so that the views can be matched side by side).
void match_view(const std::vector<Record> &nodes, View view, const Numbered &numbered,
                const std::set<std::string> &folders, Probe &p);

} // namespace frontend
