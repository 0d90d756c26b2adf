// SPDX-License-Identifier: MIT
#include "scratch_folder.hpp"
#include "paths.hpp"
#include "profile_files.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace frontend {

namespace {

// The names of the folders made in /tmp, beside the check's own prefix.
constexpr char kTmpProbePrefix[] = "isoprofile-probe.";
constexpr char kTmpVerifyPrefix[] = "isoprofile-verify.";

// What killed checks, probes and restores left, by the rule of leftover_rule.hpp: in
// the profile, and, of this user's, in /tmp.
void sweep_leftovers(const std::string &folder, const std::vector<const char *> &prefixes,
                     bool own_only) {
    DIR *d = opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    const time_t now = time(nullptr);
    while (dirent *e = readdir(d)) {
        for (const char *prefix : prefixes) {
            struct stat st;
            const std::string name = e->d_name, p = folder + "/" + name;
            if (name.compare(0, strlen(prefix), prefix) != 0 || lstat(p.c_str(), &st) != 0 ||
                !S_ISDIR(st.st_mode) || (own_only && st.st_uid != geteuid()))
                continue;
            if (isoprofile::is_leftover_now(p, name, prefix, st, now)) gone.push_back(p);
        }
    }
    closedir(d);
    for (const std::string &p : gone)
        remove_tree(p);
}

void sweep_profile_folders(const IsoImgInfo &info) {
    using namespace isoprofile::files;
    sweep_leftovers(info.profilePath, {kProbePrefix, kCheckPrefix, kRestorePrefix}, false);
}

void sweep_tmp() {
    sweep_leftovers("/tmp", {kTmpProbePrefix, isoprofile::files::kCheckPrefix, kTmpVerifyPrefix},
                    true);
}

} // namespace

ScratchFolder::ScratchFolder(const IsoImgInfo &info, ScratchUse use) {
    using namespace isoprofile::files;
    if (use != ScratchUse::Verify) {
        if (use == ScratchUse::Probe)
            sweep_scratch_and_unfinished_image(info);
        else
            sweep_profile_folders(info);
        folder_.emplace(info.profilePath, use == ScratchUse::Probe ? kProbePrefix : kCheckPrefix);
        if (folder_->made()) return;
        const int err = errno;
        folder_.reset();
        no_room_ = err == ENOSPC || err == EDQUOT;
        if (use == ScratchUse::Probe && err != EACCES && err != EPERM && err != EROFS) return;
    }
    sweep_tmp();
    folder_.emplace("/tmp", use == ScratchUse::Probe    ? kTmpProbePrefix
                            : use == ScratchUse::Verify ? kTmpVerifyPrefix
                                                        : kCheckPrefix);
    if (!folder_->made()) folder_.reset();
}

ScratchFolder::~ScratchFolder() {
    if (!folder_) return;
    remove_tree(folder_->path());
    folder_->release();
}

void sweep_scratch_and_unfinished_image(const IsoImgInfo &info) {
    using namespace isoprofile::files;
    sweep_profile_folders(info);
    // A build's unfinished image once it no longer runs. A profile that reads
    // "building" is polled: the library settles a build whose job is gone, and
    // sweeps its image.
    struct stat st;
    if (lstat(files_of(info).work_image().c_str(), &st) != 0) return;
    if (LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_CREATING) {
        int percentage = 0;
        LIB_Get_Iso_Image_Percentage(&info, &percentage);
    } else {
        isoprofile::remove_partial_image(files_of(info));
    }
}

} // namespace frontend
