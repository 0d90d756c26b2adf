// SPDX-License-Identifier: MIT
// Catalogue maintenance: discarding never-saved profiles and settling the status
// of the others, deleting one profile or all of them.
#include "../core/boundary.hpp"
#include "../core/owners.hpp"
#include "../image/job_state.hpp"
#include "../profile/profile_internal.hpp"
#include "../shell/remove_tree.hpp"
#include "isoplatform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

using namespace isoprofile;

namespace {

// An unsaved profile changed this recently may still be being assembled by
// another management process: the refresh leaves it alone.
constexpr time_t kAssemblyGraceSeconds = 600;

// The profile directory is first renamed out of the catalogue, in one step, and
// only then removed: an operation racing with the removal (a save, a restore, a
// launch) then finds no profile, instead of re-creating entries in a half-removed
// one whose configuration is gone. A hidden name is never listed.
// The caller holds the profile's lock exclusively, so that no launch or poll is
// at work in it while it is renamed.
int remove_locked_profile(const IsoImgInfo &info) {
    if (info.profilePath[0] != '/') return -1; // never a relative removal
    const std::string dir = field(info.profilePath), gone = files::removed_path(dir);
    remove_tree(gone); // what an earlier removal left
    if (rename(dir.c_str(), gone.c_str()) != 0) return -1;
    return remove_tree(gone);
}

int remove_profile(const IsoImgInfo &info) {
    ProfileLock lock(field(info.profilePath), ProfileLock::Launch);
    return lock.held() ? remove_locked_profile(info) : -1;
}

enum class Archives { Some, None, Unknown };

// Whether the profile directory holds a saved selection: a name the shell's
// "*.tar" would match (not hidden, ending in ".tar", of any kind). Read in the
// process; a directory that cannot be read says nothing, as a listing that did
// not run, so that a profile is never removed for want of a look.
Archives archives_of(const IsoImgInfo &info) {
    DirHandle dir(opendir(field(info.profilePath).c_str()));
    if (!dir) return Archives::Unknown;
    errno = 0;
    while (struct dirent *e = readdir(dir.get()))
        if (e->d_name[0] != '.' && files::is_archive_name(e->d_name)) return Archives::Some;
    return errno == 0 ? Archives::None : Archives::Unknown;
}

bool changed_recently(const IsoImgInfo &info) {
    const time_t now = time(nullptr);
    for (const std::string &p : {field(info.profilePath), files::files_of(info).staging_tree()}) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && st.st_mtime > now - kAssemblyGraceSeconds) return true;
    }
    return false;
}

void rescan(IsoImgInfo ***list, int *count) {
    LIB_Free_IsoImgInfo(list, count);
    *count = LIB_Scan_Iso_Image_Profile_List(list);
}

} // namespace

extern "C" void LIB_Process_Forget_To_Save_Conf(IsoImgInfo ***list, int *count) {
    if (!list || !count || !*list || *count <= 0) return;
    guarded_void([&] {
        bool removed = false;
        for (int i = *count - 1; i >= 0; --i) {
            IsoImgInfo *rec = (*list)[i];
            if (!rec) continue;
            const Archives saved = archives_of(*rec);
            if (saved == Archives::Unknown) continue; // the listing says nothing
            if (saved == Archives::None) {
                if (changed_recently(*rec)) continue;
                // Never while it builds: no launch under way, no job at work.
                ProfileLock lock(field(rec->profilePath), ProfileLock::Launch);
                if (!lock.held() || job_alive(*rec)) continue;
                remove_locked_profile(*rec);
                removed = true;
                continue;
            }
            int percentage = -1;
            LIB_Get_Iso_Image_Percentage(rec, &percentage);
            rec->status = LIB_Get_Create_ISO_Img_Status(rec);
        }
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
