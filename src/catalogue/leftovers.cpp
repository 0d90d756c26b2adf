// SPDX-License-Identifier: MIT
#include "leftovers.hpp"

#include "../core/owners.hpp"
#include "../image/job_state.hpp"
#include "../profile/profile_internal.hpp"
#include "../profile/volume_folder.hpp"
#include "../shared/leftover_rule.hpp"
#include "../shared/profile_files.hpp"
#include "../shell/remove_tree.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace isoprofile {

namespace {

bool starts_with(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

std::vector<std::string> entries_of(const std::string &dir) {
    std::vector<std::string> out;
    DirHandle d(opendir(dir.c_str()));
    if (!d) return out;
    while (struct dirent *e = readdir(d.get()))
        if (e->d_name[0] == '.' && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            out.emplace_back(e->d_name);
    return out;
}

// Nobody holds a lock on the folder (a deletion at work holds one).
bool unlocked(const std::string &dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

} // namespace

void sweep_profile_leftovers(const IsoImgInfo &info, const ConfigRead &config) {
    if (info.profilePath[0] != '/') return;
    const files::ProfileFiles f = files::files_of(info);
    const time_t now = time(nullptr);
    for (const std::string &name : entries_of(f.dir)) {
        const char *prefix = leftover_prefix(name, f);
        struct stat st;
        const std::string path = f.dir + "/" + name;
        if (prefix && lstat(path.c_str(), &st) == 0 && is_leftover_now(path, name, prefix, st, now))
            remove_tree(path);
    }
    // The image a stopped or killed build left beside the profile (looked for by
    // name first: most profiles have none, and the process scan is dearer).
    struct stat st;
    if (lstat(f.work_image().c_str(), &st) == 0 && !job_seen(info)) remove_partial_image(f);
    // The image's part file belongs to the job that places the image.
    if (!config.ok() || config.destination.empty()) return;
    const std::string part = f.image_part_name();
    // Most destinations hold none: looked for by name first (a walk without
    // links finds nothing that the name does not).
    if (lstat((config.destination + "/" + part).c_str(), &st) != 0) return;
    const int dir = open_volume_folder(config.destination.c_str());
    if (dir < 0) return;
    if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        !job_seen(info))
        unlinkat(dir, part.c_str(), 0);
    close(dir);
}

void sweep_profile_leftovers(const IsoImgInfo &info) {
    if (info.profilePath[0] != '/') return;
    sweep_profile_leftovers(info, read_config(files::files_of(info).config()));
}

void sweep_removed_profiles() {
    DirHandle volumes(opendir(kVolumesRoot));
    if (!volumes) return;
    std::vector<std::string> folders;
    while (struct dirent *e = readdir(volumes.get())) {
        if (e->d_name[0] == '.') continue;
        const std::string volume = std::string(kVolumesRoot) + "/" + e->d_name;
        if (on_mounted_volume(volume)) folders.push_back(volume + "/" + kProfileRoot);
    }
    for (const std::string &folder : folders)
        for (const std::string &name : entries_of(folder)) {
            const std::string path = folder + "/" + name;
            if (starts_with(name, files::kRemovedPrefix) && unlocked(path)) remove_tree(path);
        }
}

} // namespace isoprofile
