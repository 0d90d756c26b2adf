// SPDX-License-Identifier: MIT
// A selection larger than a disc split into profiles "<name> k of N", each of
// whose images fits the disc: the discs packed by the plan (split_plan.hpp),
// sized from the tree (iso_sizer.hpp), then the parts made and each sized by
// genisoimage's dry run. Every part's image holds at its root the index of the
// whole set.
#pragma once

#include "isoprofile.h"
#include "recovery.hpp"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace frontend {

// The index at the root of every part's image (a plain text file).
inline constexpr char kDiscIndexName[] = "DISCSET.TXT";

struct SplitDisc {
    std::string name;               // the part's profile name, "<name> k of N"
    IsoImgInfo info{};              // the part's profile (none made in a preview)
    uint64_t image_bytes = 0;       // its image, index included (a preview's: at most)
    std::vector<std::string> items; // selection paths, folders ending in "/"
    bool recovery_only = false;     // the set's extra disc: recovery data only
    uint64_t recovery_bytes = 0;    // its share of the recovery data
};

struct SplitResult {
    bool preview = false; // the parts as they would be made; no profile was made
    std::string disc;     // the size class word
    uint64_t disc_bytes = 0;
    std::vector<SplitDisc> discs; // empty: the selection fits one disc
    uint64_t selection_image_bytes = 0;
    // The same selection packed by first fit of whole top-level entries in name
    // order, from estimates: the discs it needs and the entries it cannot place.
    size_t first_fit_discs = 0, first_fit_left_out = 0;
    RecoveryPlan recovery; // level 0: none
    std::string set_id;
};

// size: "cd", "dvd", "dvd-dl" or "" for the profile's own class. The source
// profile is not changed. Throws kTooBig naming a file larger than the disc.
// A preview packs and sizes the discs the same way but makes no part: each
// disc's size is then the plan's, with the longest index the set could have,
// never less than the part's image will be.
// recovery: the level of recovery data (recovery.hpp), -1 for the profile's
// setting, 0 for none; a set whose discs leave too little room for it is packed
// with more room on each disc.
// stopped: whether the user asked to stop (Ctrl-C), asked while the parts are
// made; when it holds, no part is kept and kInterrupted is thrown.
SplitResult split_profile(const IsoImgInfo &source, const std::string &size, bool preview = false,
                          int recovery = -1, const std::function<bool()> &stopped = {});

// The index text of a set: its name, the disc it is on, and each entry's disc.
std::string disc_index_text(const std::string &set_name, size_t disc, size_t discs,
                            const std::vector<std::vector<std::string>> &items);

nlohmann::json split_json(const SplitResult &r);

} // namespace frontend
