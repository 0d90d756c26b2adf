// SPDX-License-Identifier: MIT
// Catalogue maintenance: discarding abandoned creations and settling the status
// of builds in progress, deleting one profile or all of them.
#include "../core/boundary.hpp"
#include "../core/owners.hpp"
#include "../image/job_state.hpp"
#include "../profile/profile_internal.hpp"
#include "../profile/profile_lock.hpp"
#include "../profile/volume_folder.hpp"
#include "../shared/abandoned.hpp"
#include "../shell/remove_tree.hpp"
#include "isoplatform.h"
#include "leftovers.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace isoprofile;

namespace {

// The profile directory is first renamed out of the catalogue, in one step, and
// only then removed: an operation racing with the removal (a save, a restore, a
// launch) then finds no profile, instead of re-creating entries in a half-removed
// one whose configuration is gone. A hidden name is never listed.
// The caller holds the profile's lock exclusively, so that no launch or poll is
// at work in it while it is renamed.
// A build of the profile is ended first: its job would go on writing (and holding
// the volume's space) in the removed folder, and its part file in the destination.
int remove_locked_profile(const IsoImgInfo &info) {
    if (info.profilePath[0] != '/') return -1; // never a relative removal
    const std::string dir = field(info.profilePath), gone = files::removed_path(dir);
    // The destination folder is opened before the job is ended, so that an image's
    // part file the job leaves is removed through it however the destination's path
    // changes meanwhile (a link swapped in for a moment would hide it from the sweep,
    // and the profile is gone after). A path that is a link just now is tried again.
    const ConfigRead config = read_config(files::files_of(info).config());
    int dest = -1;
    for (int tries = 0; config.ok() && !config.destination.empty() && dest < 0 && tries < 20;
         ++tries) {
        dest = open_volume_folder(config.destination.c_str());
        if (dest < 0 && errno != ELOOP && errno != ENOTDIR) break;
        if (dest < 0) usleep(5000);
    }
    if (!end_job(info)) {
        if (dest >= 0) close(dest);
        return -1;
    }
    if (dest >= 0) {
        const std::string part = files::files_of(info).image_part_name();
        struct stat st;
        if (fstatat(dest, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dest, part.c_str(), 0);
        close(dest);
    }
    sweep_profile_leftovers(info);
    remove_tree(gone); // what an earlier removal left
    if (rename(dir.c_str(), gone.c_str()) != 0) return -1;
    return remove_tree(gone);
}

int remove_profile(const IsoImgInfo &info) {
    ProfileLock lock(field(info.profilePath), ProfileLock::Exclusive);
    return lock.held() ? remove_locked_profile(info) : -1;
}

bool changed_recently(const IsoImgInfo &info) {
    const time_t now = time(nullptr);
    for (const std::string &p : {field(info.profilePath), files::files_of(info).staging_tree()}) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && st.st_mtime > now - kAbandonedGraceSeconds) return true;
    }
    return false;
}

void rescan(IsoImgInfo ***list, int *count) {
    LIB_Free_IsoImgInfo(list, count);
    *count = LIB_Scan_Iso_Image_Profile_List(list);
}

} // namespace

extern "C" void LIB_Process_Forget_To_Save_Conf(IsoImgInfo ***list, int *count) {
    if (!list || !count) return;
    // An empty catalogue may still hold what an interrupted deletion of its last
    // profile left.
    if (!*list || *count <= 0) return guarded_void([] { sweep_removed_profiles(); });
    guarded_void([&] {
        bool removed = false;
        for (int i = *count - 1; i >= 0; --i) {
            IsoImgInfo *rec = (*list)[i];
            if (!rec) continue;
            // One read of the configuration gives the status and the destination.
            const ConfigRead config = read_config(files::files_of(*rec).config());
            sweep_profile_leftovers(*rec, config);
            const int status = config.status;
            if (status == ISOPROFILE_STATUS_NEW) {
                // The rule of abandoned creations (abandoned.hpp).
                if (saved_selection_in(files::files_of(*rec)) != SavedSelection::None ||
                    changed_recently(*rec))
                    continue;
                // Never while a launch or a deletion is at work in it.
                ProfileLock lock(field(rec->profilePath), ProfileLock::Exclusive);
                if (!lock.held() || LIB_Get_Create_ISO_Img_Status(rec) != ISOPROFILE_STATUS_NEW ||
                    job_seen(*rec))
                    continue;
                remove_locked_profile(*rec);
                removed = true;
                continue;
            }
            // Only a build in progress is settled (job_state.hpp): a poll of an ended
            // build whose work directory was cleaned up would record "no image".
            if (status == ISOPROFILE_STATUS_CREATING) {
                int percentage = -1;
                LIB_Get_Iso_Image_Percentage(rec, &percentage);
                rec->status = LIB_Get_Create_ISO_Img_Status(rec);
                continue;
            }
            rec->status = status;
        }
        sweep_removed_profiles();
        if (removed) rescan(list, count);
    });
}

extern "C" void LIB_Del_Iso_Image_Profile(IsoImgInfo ***list, int *count, int index) {
    if (!list || !count || !*list || index < 0 || index >= *count) return;
    guarded_void([&] {
        if ((*list)[index]) remove_profile(*(*list)[index]);
        rescan(list, count);
    });
}

extern "C" void LIB_Del_ALL_Iso_Image_Profile_List(IsoImgInfo ***list, int *count) {
    if (!list) return;
    guarded_void([&] {
        while (count && *list && *count > 0) {
            --*count;
            if (IsoImgInfo *rec = (*list)[*count]) remove_profile(*rec);
            free((*list)[*count]);
            (*list)[*count] = nullptr;
        }
    });
    free(*list);
    *list = nullptr;
}
