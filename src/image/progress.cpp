// SPDX-License-Identifier: MIT
// Following a build: the current build from the marker, the process check, the
// percentage from the progress log's last line, the outcome as creation status,
// and the clean-up of the marker and the work directory.
#include "../catalogue/leftovers.hpp"
#include "../core/boundary.hpp"
#include "../profile/profile_internal.hpp"
#include "../profile/profile_lock.hpp"
#include "../shell/shell_escape.hpp"
#include "isoplatform.h"
#include "job_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace isoprofile;

namespace {

// procps' "ps -ww" lists only the caller's terminal and only command names; this
// lister gives the full command line of every process on procps, and BusyBox
// (which refuses -e and -ww) gives the same with "-o args".
constexpr const char kListerProbe[] = "ps -e -ww -o args >/dev/null 2>&1";
constexpr const char kListerFull[] = "ps -e -ww -o args";
constexpr const char kListerBusyBox[] = "ps -o args";
// The text is looked for as a fixed string, not as a pattern. The last grep
// drops the line of the shell that runs this very pipeline.
constexpr const char kProcessCheck[] =
    "%s | grep genisoimage | grep -F -e %s | grep -v '%s | grep genisoimage'  >/dev/null 2>&1";
// The marker is removed by the clean-up itself, and only when it names this profile.
constexpr const char kCleanUp[] = "rm -rf %s 2>/dev/null";

// The profile directory the build marker names, without the newline written
// after it (a text ending without one loses its last character all the same).
bool read_marker(char (&path)[sizeof(IsoImgInfo::profilePath)]) {
    FILE *marker = fopen(files::kMarkerFile, "re");
    if (!marker) return false;
    bool got = fgets(path, sizeof path, marker) != nullptr;
    fclose(marker);
    if (!got) return false;
    size_t len = strlen(path);
    if (len > 0) path[len - 1] = '\0';
    return true;
}

bool marker_names(const std::string &profile_dir) {
    char path[sizeof(IsoImgInfo::profilePath)];
    return read_marker(path) && profile_dir == path;
}

} // namespace

extern "C" int LIB_Get_Now_Struct_IsoImgInfo(IsoImgInfo *info) {
    if (!info) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        memset(info, 0, sizeof *info);
        if (!read_marker(info->profilePath) || access(info->profilePath, F_OK) != 0)
            return ISOPROFILE_ERR_MISSING;
        return LIB_Get_Xml_One_Node_Str_Value(files::files_of(*info).config().c_str(),
                                              kImageNamePath, info->isoImgName,
                                              sizeof info->isoImgName);
    });
}

extern "C" int LIB_Check_ISO_Process_Exist(const char *text) {
    if (!text) return 0;
    return guarded(0, [&] {
        const char *lister = system(kListerProbe) == 0 ? kListerFull : kListerBusyBox;
        HeapText pattern = escaped(text);
        if (!pattern) return 0;
        return LIB_Velto_System(kProcessCheck, lister, pattern.get(), lister) == 0 ? 1 : 0;
    });
}

extern "C" int LIB_Get_Iso_Image_Percentage(const IsoImgInfo *handle, int *percentage) {
    if (!percentage) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        IsoImgInfo current;
        memset(&current, 0, sizeof current);
        const IsoImgInfo *info = handle;
        if (!handle || handle->profilePath[0] != '/') {
            if (LIB_Get_Now_Struct_IsoImgInfo(&current) < 0) {
                *percentage = -1;
                return ISOPROFILE_ERR_MISSING;
            }
            info = &current;
        }
        if (*percentage < 0) *percentage = 0;
        if (*percentage > 99) *percentage = 99;

        ProfileLock lock(field(info->profilePath), ProfileLock::Shared);
        // No profile at the path, or another than the one locked: nothing to
        // follow, and nothing is written.
        if (!lock.held() && !lock.writer_at_work()) {
            *percentage = -1;
            return ISOPROFILE_ERR_MISSING;
        }
        GatheredEvidence gathered;
        gather_evidence(*info, lock.writer_at_work(), gathered);
        const JobEvidence &evidence = gathered.evidence;
        const PollDecision d = decide(evidence, *percentage);
        switch (d.state) {
        case BuildState::Running:
            *percentage = d.percentage;
            return 0;
        case BuildState::Succeeded:
            *percentage = 100;
            change_status(*info, ISOPROFILE_STATUS_BUILT);
            return 0;
        case BuildState::Failed:
            break;
        }
        // A job that ended without its final status line (killed, perhaps while it
        // copied the image) may have left its part file in the destination.
        const bool was_building = LIB_Get_Create_ISO_Img_Status(info) == ISOPROFILE_STATUS_CREATING;
        change_status(*info, ISOPROFILE_STATUS_NO_IMAGE);
        if (was_building && !evidence.writer_at_work && !evidence.job_seen)
            sweep_profile_leftovers(*info);
        *percentage = -1;
        return evidence.log_readable ? ISOPROFILE_OK : ISOPROFILE_ERR_MISSING;
    });
}

extern "C" int LIB_Clean_Tmp_Status(const IsoImgInfo *info) {
    if (!info) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        const std::string profile_dir = field(info->profilePath);
        // A relative or empty profile path would make the removal act elsewhere.
        if (profile_dir.empty() || profile_dir[0] != '/' ||
            !is_single_component(field(info->isoImgName)))
            return ISOPROFILE_ERR_MISSING;
        // The marker of another profile's build stays: that build is still followed by it.
        if (marker_names(profile_dir)) unlink(files::kMarkerFile);
        HeapText work = escaped(files::files_of(*info).work_dir().c_str());
        if (!work) return ISOPROFILE_ERR_MISSING;
        return LIB_Velto_System(kCleanUp, work.get());
    });
}
