// SPDX-License-Identifier: MIT
// Subcommands around a build: estimate, build, status, clean.
#include "commands.hpp"
#include "profile/profile_files.hpp"
#include "profile_ref.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace cli {

namespace {

using isoprofile::files::files_of;

std::string last_log_line(const IsoImgInfo &info) {
    std::ifstream log(files_of(info).progress_log());
    std::string line, last;
    while (std::getline(log, line))
        if (!line.empty()) last = line;
    return last;
}

// Wakes up when the progress log changes (a progress line, the final status
// line), when the work directory's entries change or it is removed, or after the
// timeout, whichever comes first; so a build's end is seen at once, not at the
// next tick. The image, written in the work directory too, wakes nothing.
class WorkDirWatch {
  public:
    WorkDirWatch(const std::string &dir, const std::string &log) {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0) return;
        inotify_add_watch(fd_, dir.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF);
        inotify_add_watch(fd_, log.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    }
    ~WorkDirWatch() {
        if (fd_ >= 0) close(fd_);
    }
    WorkDirWatch(const WorkDirWatch &) = delete;
    WorkDirWatch &operator=(const WorkDirWatch &) = delete;
    void wait(int timeout_ms) {
        if (fd_ < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) > 0) {
            char buf[4096];
            while (read(fd_, buf, sizeof buf) > 0) {
            }
        }
    }

  private:
    int fd_ = -1;
};

int follow_build(const IsoImgInfo &info) {
    const bool tty = isatty(STDOUT_FILENO);
    const auto t0 = std::chrono::steady_clock::now();
    WorkDirWatch watch(files_of(info).work_dir(), files_of(info).progress_log());
    int pct = 0, shown = -2;
    for (;;) {
        LIB_Get_Iso_Image_Percentage(&info, &pct);
        int status = LIB_Get_Create_ISO_Img_Status(&info);
        if (status < 0)
            throw Failure{kMissing, std::string("the status of ") + info.displayName +
                                        " cannot be read (the profile was deleted?)"};
        if (pct != shown || tty) {
            if (tty) {
                long s = static_cast<long>(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                int bar = pct < 0 ? 0 : pct * 30 / 100;
                printf("\r[%s%s] %3d%%  %02ld:%02ld", std::string(bar, '#').c_str(),
                       std::string(30 - bar, '.').c_str(), pct < 0 ? 0 : pct, s / 60, s % 60);
            } else if (pct >= 0) {
                printf("%d%%\n", pct);
            }
            fflush(stdout);
            shown = pct;
        }
        if (status == ISOPROFILE_STATUS_BUILT || status == ISOPROFILE_STATUS_NO_IMAGE) {
            if (tty) printf("\n");
            if (status == ISOPROFILE_STATUS_BUILT) return kOk;
            throw Failure{kBuildFailed, "build failed: " + last_log_line(info)};
        }
        watch.wait(tty ? 200 : 1000);
    }
}

// Why the launch found something missing, in the order the launch checks.
[[noreturn]] void explain_missing(const IsoImgInfo &info) {
    char *text = LIB_Get_Iso_Image_Option(&info, ISOPROFILE_OPTIONS_ESTIMATE, nullptr);
    const bool options = text && *text;
    free(text);
    if (!options)
        throw Failure{kMissing, std::string(info.displayName) +
                                    " has options genisoimage must not be given: each field "
                                    "holds only its own option (see isoprofile create --help)"};
    if (access(files_of(info).staging_tree().c_str(), F_OK) != 0)
        throw Failure{kMissing, std::string(info.displayName) +
                                    " has no staging tree (restore it with: isoprofile revert)"};
    if (read_options(info).destination.empty())
        throw Failure{kMissing, std::string(info.displayName) + " has no destination folder"};
    throw Failure{kMissing, std::string(info.displayName) +
                                ": a selected file is gone, or the staging tree holds a link "
                                "that leads off the volumes or through another link "
                                "(run: isoprofile check " +
                                info.isoImgName + ")"};
}

} // namespace

int estimate(const std::string &profile) {
    const IsoImgInfo info = find_profile(profile);
    uint64_t size = LIB_Get_Iso_Image_Size(&info);
    uint64_t avail = free_kb(info.profilePath);
    std::cout << "image " << human_kb(size) << " (" << size << " kB), free " << human_kb(avail)
              << " (" << avail << " kB) on " << mount_of(info.profilePath) << "\n";
    if (LIB_Is_Enough_Partition_Size2(&info) == ISOPROFILE_ERR_NO_SPACE)
        throw Failure{kNoSpace, "not enough free space on " + mount_of(info.profilePath) + ": " +
                                    human_kb(avail) + " free, " + human_kb(size) + " needed"};
    return kOk;
}

int build(const BuildOptions &o) {
    const IsoImgInfo info = find_profile(o.profile);
    int rc = LIB_Create_ISO_Image(&info);
    if (rc == ISOPROFILE_ERR_BUILD_RUNNING)
        throw Failure{kBuildRunning,
                      std::string("a build of ") + info.displayName + " is already running"};
    if (rc == ISOPROFILE_ERR_NO_SPACE) {
        uint64_t need = LIB_Get_Iso_Image_Size(&info);
        throw Failure{kNoSpace, "not enough free space on " + mount_of(info.profilePath) + ": " +
                                    human_kb(free_kb(info.profilePath)) + " free, " +
                                    human_kb(need) + " needed"};
    }
    if (rc == ISOPROFILE_ERR_MISSING) explain_missing(info);
    if (rc != 0)
        throw Failure{kFailed, "the build could not be started (" + std::to_string(rc) + ")"};
    if (!o.wait) {
        std::cout << "build of " << info.displayName << " started\n";
        return kOk;
    }
    return follow_build(info);
}

int status(const std::string &profile) {
    int pct = 0;
    if (profile.empty()) {
        IsoImgInfo current;
        if (LIB_Get_Now_Struct_IsoImgInfo(&current) < 0)
            throw Failure{kMissing, "no build has been launched"};
        if (LIB_Get_Iso_Image_Percentage(nullptr, &pct) < 0)
            throw Failure{kMissing, "the build cannot be followed"};
        std::cout << current.profilePath << "\t"
                  << status_word(LIB_Get_Create_ISO_Img_Status(&current)) << "\t" << pct << "%\n";
        return kOk;
    }
    const IsoImgInfo info = find_profile(profile);
    LIB_Get_Iso_Image_Percentage(&info, &pct);
    std::cout << info.displayName << "\t" << status_word(LIB_Get_Create_ISO_Img_Status(&info))
              << "\t" << pct << "%\n";
    return kOk;
}

int clean(const std::string &profile) {
    const IsoImgInfo info = find_profile(profile);
    return LIB_Clean_Tmp_Status(&info) == 0 ? kOk : kFailed;
}

} // namespace cli
