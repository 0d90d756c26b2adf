// SPDX-License-Identifier: MIT
#include "scratch_folder.hpp"
#include "in_threads.hpp"
#include "profile_files.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace frontend {

namespace {

// The names of the folders made in /tmp, beside the check's own prefix.
constexpr char kTmpProbePrefix[] = "isoprofile-probe.";
constexpr char kTmpVerifyPrefix[] = "isoprofile-verify.";

// What killed checks, probes and restores left, by the rule of litter_rule.hpp: in
// the profile, and, of this user's, in /tmp.
void sweep_litter(const std::string &folder, const std::vector<const char *> &prefixes,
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
            if (isoprofile::is_litter_now(p, name, prefix, st, now)) gone.push_back(p);
        }
    }
    closedir(d);
    for (const std::string &p : gone)
        remove_tree(p);
}

void sweep_profile_folders(const IsoImgInfo &info) {
    using namespace isoprofile::files;
    sweep_litter(info.profilePath, {kProbePrefix, kCheckPrefix, kRestorePrefix}, false);
}

void sweep_tmp() {
    sweep_litter("/tmp", {kTmpProbePrefix, isoprofile::files::kCheckPrefix, kTmpVerifyPrefix},
                 true);
}

} // namespace

ScratchFolder::ScratchFolder(const IsoImgInfo &info, ScratchUse use) {
    using namespace isoprofile::files;
    if (use != ScratchUse::Verify) {
        if (use == ScratchUse::Probe)
            sweep_profile_litter(info);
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

void remove_tree(const std::string &dir) {
    // First every file, then the folders from the deepest up. Folders waiting
    // their turn are held by path, not open.
    const int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return;
    std::mutex m;
    std::condition_variable woken;
    std::vector<std::string> waiting = {"."};
    std::vector<std::pair<size_t, std::string>> folders; // (depth, path)
    int busy = 0;
    auto work = [&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            woken.wait(lock, [&] { return !waiting.empty() || busy == 0; });
            if (waiting.empty()) break;
            const std::string rel = std::move(waiting.back());
            waiting.pop_back();
            ++busy;
            lock.unlock();
            std::vector<std::string> below;
            try {
                const int fd =
                    openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
                if (!d && fd >= 0) close(fd);
                while (dirent *e = d ? readdir(d) : nullptr) {
                    const char *n = e->d_name;
                    if (!strcmp(n, ".") || !strcmp(n, "..")) continue;
                    if (e->d_type != DT_DIR && unlinkat(dirfd(d), n, 0) == 0) continue;
                    below.push_back(rel + "/" + n);
                }
                if (d) closedir(d);
            } catch (...) {
                // What is left is swept by its name.
            }
            lock.lock();
            for (std::string &b : below) {
                try {
                    folders.push_back(
                        {static_cast<size_t>(std::count(b.begin(), b.end(), '/')), b});
                    waiting.push_back(std::move(b));
                } catch (...) {
                }
            }
            --busy;
            woken.notify_all();
        }
    };
    const unsigned helpers = isoprofile::helper_threads(3);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads: the others do their share
        }
    }
    work();
    for (std::thread &t : threads)
        t.join();
    std::sort(folders.begin(), folders.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &f : folders)
        unlinkat(root, f.second.c_str(), AT_REMOVEDIR);
    close(root);
    rmdir(dir.c_str());
}

void sweep_profile_litter(const IsoImgInfo &info) {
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
