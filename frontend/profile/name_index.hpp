// SPDX-License-Identifier: MIT
// The names of a catalogue folder's profiles, kept in an index beside the folder
// ("<volume>/.systemfile/isoprofile-names"), so that a profile named by id or
// name is found without parsing every configuration. The index holds while the
// folder's identity and change times are those it records: a profile made,
// deleted or moved changes them, and a profile's image name is fixed when it is
// made. Entries that were not profiles of the list when it was written (a
// configuration not yet written, or unreadable) are kept as such and read
// again by every lookup.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace frontend {

struct IndexedEntry {
    std::string_view entry; // the directory entry's name, one of this appliance's
    bool listed;            // its configuration made it a profile of the list
    // The image name when listed, as the index writes it: a backslash, tab or
    // newline in it escaped with a backslash.
    std::string_view name;
};

// The id a directory entry's name gives, as its decimal text (without leading
// zeros); more than 19 digits may stand for a clamped id.
std::string_view stamp_number(std::string_view entry);

// Calls take(e) for each entry of folder ("/mnt/HD/<volume>/.systemfile/isodata")
// whose name is ours (mac), in the order the folder gave them: from the index
// when it holds, else from the folder and its configurations, writing the index
// again where it can.
void for_each_indexed(const std::string &folder, const std::string &mac,
                      const std::function<void(const IndexedEntry &)> &take);

} // namespace frontend
