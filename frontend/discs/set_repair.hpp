// SPDX-License-Identifier: MIT
// The discs of a set with recovery data (recovery.hpp) as they are at hand,
// mounted or as image files: which of their files are damaged or missing, whether
// the set can still rebuild them, and the rebuilding itself with par2.
#pragma once

#include "inspect.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace frontend {

// What the index of a set says (DISCSET.TXT with its recovery section).
struct SetIndex {
    std::string name, id;
    int level = 0;
    uint64_t block_bytes = 0;
    size_t discs = 0, this_disc = 0; // data discs; this copy's disc (discs + 1: the recovery disc)
    struct Disc {
        std::string name;
        uint64_t data_blocks = 0, recovery_blocks = 0;
    };
    std::vector<Disc> disc;                              // every disc, the recovery disc last
    std::vector<std::pair<std::string, size_t>> entries; // entry ("a/" a folder), its disc
    // The disc (1-based) that holds a file of the set; 0 when none says.
    size_t disc_of(const std::string &path) const;
};
bool parse_set_index(const std::string &text, SetIndex *out);

// Whether a copy (a folder or an image file) is a disc of a set with recovery data.
bool is_recovery_set_copy(const std::string &copy);

// One disc's files against the set's checksum list.
struct DiscState {
    size_t disc = 0;
    std::string name, copy;   // the disc's profile name; where it was read ("" not at hand)
    bool readable = true;     // its file system could be read
    uint64_t files = 0;       // the set's files it holds
    uint64_t lost_blocks = 0; // par2 blocks of its damaged and missing files
    std::vector<std::string> damaged, missing;
};
struct SetState {
    SetIndex index;
    std::vector<DiscState> discs; // every disc of the set, in order
    // Whether the recovery data covers every loss, as far as the index's
    // figures tell (an unreadable disc is lost with its volumes).
    bool repairable = true;
    uint64_t needed_blocks = 0, held_blocks = 0;
};
// copies: folders or image files of one set (any subset of its discs); the
// discs not given count as lost, or with others_whole as whole.
SetState examine_set(const std::vector<std::string> &copies, bool others_whole);
// The state as findings, per disc; the last says whether the set can repair them.
std::vector<Finding> set_findings(const SetState &s, bool only_at_hand);

struct RepairOutcome {
    uint64_t files = 0, rebuilt = 0; // the set's files; of them, rebuilt by par2
    std::string list;                // the set's checksum list in the folder
};
using RepairProgress = std::function<void(const std::string &phase, int percent)>;
// Copies the set's files from the copies into folder (new or empty, on a volume),
// rebuilds the missing and damaged ones with par2 and checks every file against
// the set's list. A loss beyond the set's recovery data is refused (kMissing),
// naming the files saved whole in the folder and those lost.
// stopped: asked between files and after par2; when it says so (Ctrl-C),
// everything written into the folder is removed (kInterrupted).
RepairOutcome repair_set(const std::vector<std::string> &copies, const std::string &folder,
                         const RepairProgress &progress, const std::function<bool()> &stopped = {});

} // namespace frontend
