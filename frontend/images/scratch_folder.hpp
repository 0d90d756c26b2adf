// SPDX-License-Identifier: MIT
// The private folders check, the names probe and verify work in, the sweep of
// those that killed ones left (leftover_rule.hpp).
#pragma once

#include "isoprofile.h"
#include "leftover_rule.hpp"
#include "paths.hpp"

#include <optional>
#include <string>

namespace frontend {

// Who works in the folder, which says where it is made:
// - Probe: in the profile, or in /tmp where the profile stands but cannot be
//   written (a read-only volume, another user's profile): a profile gone
//   meanwhile has nothing to probe, and a folder made in /tmp for it would only
//   be left there;
// - Check (genisoimage's trial of the names): in the profile, or else in /tmp,
//   whose file system takes any name a volume does (a full volume too);
// - Verify (the saved selection unpacked): in /tmp.
enum class ScratchUse { Probe, Check, Verify };

// A folder made, locked and swept for as leftover_rule.hpp says; it is removed with
// everything in it when the object goes. What killed ones left where it is made
// is swept first.
class ScratchFolder {
  public:
    ScratchFolder(const IsoImgInfo &info, ScratchUse use);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    bool made() const { return folder_.has_value(); }
    const std::string &path() const { return folder_->path(); }
    // None was made for want of room on the profile's volume.
    bool no_room() const { return no_room_; }

  private:
    std::optional<isoprofile::PrivateFolder> folder_;
    bool no_room_ = false;
};

// The folders of checks, probes and restores whose makers are gone, from the
// profile directory, and the unfinished image of a build that no longer runs.
void sweep_scratch_and_unfinished_image(const IsoImgInfo &info);

} // namespace frontend
