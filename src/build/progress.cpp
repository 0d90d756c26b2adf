// Following a build: the current build from the marker, the process check, the
// percentage from the progress log's last line, the outcome as creation status,
// and the clean-up of the marker and the work directory.
#include "../profile/profile_internal.hpp"
#include "../shell/boundary.hpp"
#include "../shell/heap_text.hpp"
#include "isoplatform.h"
#include "job_state.hpp"
#include "progress_decision.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace isoprofile;

namespace {

constexpr const char kMarkerFile[] = "/tmp/upisorootpath";
// procps' "ps -ww" lists only the caller's terminal and only command names; this
// lister gives the full command line of every process on procps, and BusyBox
// (which refuses -e and -ww) gives the same with "-o args".
constexpr const char kListerProbe[] = "ps -e -ww -o args >/dev/null 2>&1";
constexpr const char kListerFull[] = "ps -e -ww -o args";
constexpr const char kListerBusyBox[] = "ps -o args";
// The last grep drops the line of the shell that runs this very pipeline.
constexpr const char kProcessCheck[] =
    "%s | grep genisoimage | grep -e %s | grep -v '%s | grep genisoimage'  >/dev/null 2>&1";
constexpr const char kLastLogLine[] = "tail -n 1 %s/%s.tmp/%s 2>/dev/null";
constexpr const char kCleanUp[] = "rm -rf /tmp/%s  %s/%s.tmp 2>/dev/null";
constexpr const char kProgressText[] = "% done, estimate finish";

// "/<MAC>_<stamp>": the part of the profile path from its last "/".
std::string process_pattern(const std::string &profile_path) {
    size_t slash = profile_path.find_last_of('/');
    return slash == std::string::npos ? std::string() : profile_path.substr(slash);
}

bool build_running(const IsoImgInfo &info) {
    const std::string profile = field(info.profilePath);
    std::string pattern = process_pattern(profile);
    if (pattern.size() > 1 && LIB_Check_ISO_Process_Exist(pattern.c_str()) == 1) return true;
    if (launch_in_progress(profile)) return true;
    HeapText work(LIB_Get_Strdup_Realpath((staging_tree_path(info) + ".tmp").c_str()));
    return work && job_shell_alive(work.get());
}

} // namespace

namespace isoprofile {

// The final status line of a job whose genisoimage exited 0 and whose image was
// moved: the text, a space, "0" and the newline, and nothing after.
bool reports_success(const char *line) {
    return strlen(line) == 33 && line[31] == '0' && line[32] == '\n';
}

PollDecision decide_last_line(const char *line, bool running, int percentage) {
    const PollDecision going{running ? BuildState::Running : BuildState::Failed, percentage};
    if (!line) return going;
    if (strstr(line, kProgressText)) {
        int value = percentage;
        if (sscanf(line, "%3d done ", &value) == 1)
            percentage = value > 99 ? 99 : value < 0 ? 0 : value;
        return {going.state, percentage};
    }
    if (strstr(line, kFinalStatusText))
        return {reports_success(line) ? BuildState::Succeeded : BuildState::Failed, percentage};
    return going;
}

} // namespace isoprofile

extern "C" int LIB_Get_Now_Struct_IsoImgInfo(IsoImgInfo *info) {
    if (!info) return -1;
    return guarded(-1, [&] {
        memset(info, 0, sizeof *info);
        FILE *marker = fopen(kMarkerFile, "re");
        if (!marker) return -1;
        char *got = fgets(info->profilePath, sizeof info->profilePath, marker);
        fclose(marker);
        if (!got) return -1;
        size_t len = strlen(info->profilePath);
        if (len > 0) info->profilePath[len - 1] = '\0'; // the newline after the path
        if (access(info->profilePath, F_OK) != 0) return -1;
        return LIB_Get_Xml_One_Node_Str_Value(config_file_path(*info).c_str(), kImageNamePath,
                                              info->isoImgName, sizeof info->isoImgName);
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
    if (!percentage) return -1;
    return guarded(-1, [&] {
        IsoImgInfo current;
        memset(&current, 0, sizeof current);
        const IsoImgInfo *info = handle;
        if (!handle || handle->profilePath[0] != '/') {
            if (LIB_Get_Now_Struct_IsoImgInfo(&current) < 0) {
                *percentage = -1;
                return -1;
            }
            info = &current;
        }
        if (*percentage < 0) *percentage = 0;
        if (*percentage > 99) *percentage = 99;

        auto failed = [&](int result) {
            LIB_Set_Create_ISO_Img_Status(info, ISOPROFILE_STATUS_NO_IMAGE);
            *percentage = -1;
            return result;
        };
        HeapText path = escaped(field(info->profilePath).c_str());
        HeapText name = escaped(field(info->isoImgName).c_str());
        if (!path || !name) return failed(-1);
        char line[256];
        // 1: a line was read, 0: none, -1: the command could not be started.
        auto read_last_line = [&]() -> int {
            FILE *log = LIB_Velto_Popen("r", kLastLogLine, path.get(), name.get(), kProgressLog);
            if (!log) return -1;
            bool got = fgets(line, sizeof line, log) != nullptr;
            pclose(log);
            return got ? 1 : 0;
        };
        // A log that already ends with the final status line settles the build
        // whatever runs; only otherwise is the process list consulted. The
        // process snapshot comes before the log read that decides, so that a
        // build ending in between has its final status line written by then.
        int got = read_last_line();
        bool running = false;
        if (got < 0) return failed(-1);
        if (got == 0 || !strstr(line, kFinalStatusText)) {
            running = build_running(*info);
            got = read_last_line();
            if (got < 0) return failed(-1);
        }

        const PollDecision d = decide_last_line(got ? line : nullptr, running, *percentage);
        switch (d.state) {
        case BuildState::Running:
            *percentage = d.percentage;
            return 0;
        case BuildState::Succeeded:
            *percentage = 100;
            LIB_Set_Create_ISO_Img_Status(info, ISOPROFILE_STATUS_BUILT);
            return 0;
        case BuildState::Failed:
            break;
        }
        return failed(0);
    });
}

extern "C" int LIB_Clean_Tmp_Status(const IsoImgInfo *info) {
    if (!info) return -1;
    // A relative or empty profile path would make the removal act elsewhere.
    if (info->profilePath[0] != '/' || !is_single_component(field(info->isoImgName))) return -1;
    return guarded(-1, [&] {
        HeapText path = escaped(field(info->profilePath).c_str());
        HeapText name = escaped(field(info->isoImgName).c_str());
        if (!path || !name) return -1;
        return LIB_Velto_System(kCleanUp, kMarkerName, path.get(), name.get());
    });
}
