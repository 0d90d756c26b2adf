// SPDX-License-Identifier: MIT
// A profile's selection as the user sees it: empty or not, changed since it was
// saved or not, and whether its saved copy can be read whole.
#pragma once

#include "isoprofile.h"

#include <ctime>
#include <string>

namespace frontend {

// The staging tree holds no entry (false when it is missing: that is another failure).
bool selection_empty(const IsoImgInfo &info);
// The staging tree differs from what was saved: no saved selection yet, or an
// entry of the tree added, removed or changed after the archive was written (a
// restore gives the entries their saved times, so a reverted tree is unchanged).
bool unsaved_changes(const IsoImgInfo &info);
// The time the selection was saved; false when it never was.
bool saved_at(const IsoImgInfo &info, struct timespec &when);
// unsaved_changes after a walk of the whole staging tree that compared every
// entry's time with when (saved_at): what the walk found, or an entry added or
// removed at the tree's root since the walk (the checksum list lives there).
bool unsaved_changes(const IsoImgInfo &info, bool walk_found_changed, const struct timespec &when);
// The saved selection as tar reads it: why it cannot be read whole (tar's own
// words; "" when it can or there is none), and how many entries it holds below
// the staging tree's root.
// not_allowed: the first entry a staging tree never holds (a file, a hard link, a
// device, a name outside its folder), which the restore refuses.
struct SavedArchive {
    bool exists = false;
    std::string damage;
    std::string not_allowed;
    int entries = 0;
};
SavedArchive read_saved_archive(const IsoImgInfo &info);

} // namespace frontend
