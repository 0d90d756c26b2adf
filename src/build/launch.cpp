// Launch of a profile's build as a detached background job.
#include "../profile/profile_internal.hpp"
#include "../shell/boundary.hpp"
#include "../shell/heap_text.hpp"
#include "isoplatform.h"
#include "job_state.hpp"

#include <unistd.h>

using namespace isoprofile;

namespace {

// The launch command. It writes the build marker and the job script with printf,
// not echo: dash's echo rewrites backslash sequences, so a name holding "\c" or
// "\0" would reach the script changed. Nothing after a failed cd runs, and names
// that begin with "-" are kept from being read as options ("--"). The job moves
// the image before it writes the final status line, so that the line tells the
// truth about the whole job, and writes it last, when nothing is left to do.
// The job's output goes to the progress log only, never to the caller's streams.
constexpr const char kLaunchCommand[] =
    "cd %s || exit 1; printf '%%s\\n' %s > /tmp/%s; save_mtd /tmp/%s;rm -rf -- %s.tmp; "
    "mkdir -- %s.tmp ; cd -- %s.tmp || exit 1;echo \"start\" > %s; "
    "printf '%%s\\n' '(genisoimage  %s \"`pwd`\"/%s.iso ../%s > %s 2>&1 ; ISO_STATUS=$?;"
    "[ 0 -eq ${ISO_STATUS} ] && { mv -- %s.iso '\\''%s/'\\'' || ISO_STATUS=1; };"
    "[ 0 -eq ${ISO_STATUS} ] || rm -f -- %s.iso;rm -rf ../%s;echo %s ${ISO_STATUS} >> %s)&' "
    "> ctimg.sh;sh ctimg.sh </dev/null >/dev/null 2>&1 &";

// The escaped text with its single quotes written for the single-quoted printf
// argument of the launch command.
HeapText for_script(const char *escaped_text) {
    return HeapText(LIB_Velto_Strdup_Replace_Str(escaped_text, "'", "'\\''"));
}

int refuse(const IsoImgInfo &info, int result) {
    LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_NO_IMAGE);
    return result;
}

} // namespace

extern "C" int LIB_Create_ISO_Image(const IsoImgInfo *handle) {
    if (!handle) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&]() -> int {
        const IsoImgInfo &info = *handle;
        // The status test and the status update are one step for other launchers.
        LaunchLock lock(field(info.profilePath));
        if (LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_CREATING)
            return ISOPROFILE_ERR_BUILD_RUNNING;
        // The job removes ../<isoImgName>: the name must be one path component.
        if (!lock.held() || !is_single_component(field(info.isoImgName)))
            return refuse(info, ISOPROFILE_ERR_MISSING);
        char *quoted = nullptr;
        HeapText options(LIB_Get_Iso_Image_Option(&info, 2, &quoted));
        HeapText quoted_dest(quoted);
        if (!options || !*options || !quoted_dest || !*quoted_dest)
            return refuse(info, ISOPROFILE_ERR_MISSING);

        if (LIB_Is_Enough_Partition_Size2(&info) == ISOPROFILE_ERR_NO_SPACE)
            return refuse(info, ISOPROFILE_ERR_NO_SPACE);
        if (access(staging_tree_path(info).c_str(), F_OK) != 0)
            return refuse(info, ISOPROFILE_ERR_MISSING);

        LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_CREATING);
        HeapText path = escaped(field(info.profilePath).c_str());
        HeapText name = escaped(field(info.isoImgName).c_str());
        HeapText script_options = for_script(options.get());
        HeapText script_name = name ? for_script(name.get()) : nullptr;
        if (!path || !name || !script_options || !script_name)
            return refuse(info, ISOPROFILE_ERR_MISSING);
        const char *n = script_name.get();
        int rc = LIB_Velto_System(kLaunchCommand, path.get(), path.get(), kMarkerName, kMarkerName,
                                  name.get(), name.get(), name.get(), kProgressLog,
                                  script_options.get(), n, n, kProgressLog, n, quoted_dest.get(), n,
                                  n, kFinalStatusText, kProgressLog);
        // No job was started: say so at once rather than leave "build in progress".
        if (rc != 0) LIB_Set_Create_ISO_Img_Status(&info, ISOPROFILE_STATUS_NO_IMAGE);
        return rc;
    });
}
