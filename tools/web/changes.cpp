// SPDX-License-Identifier: MIT
// Who a profile is, and whether anything in the catalogue changed: what lets
// the page act on the profile it showed and follow changes made elsewhere.
#include "web.hpp"

#include "volumes.hpp"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace web {

namespace {

// FNV-1a, over the fields that change with a folder's contents.
struct Stamp {
    uint64_t h = 1469598103934665603ull;
    void add(const void *p, size_t n) {
        const unsigned char *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i)
            h = (h ^ b[i]) * 1099511628211ull;
    }
    void add(const std::string &s) { add(s.data(), s.size() + 1); }
    void add(const struct stat &st) {
        add(&st.st_dev, sizeof st.st_dev);
        add(&st.st_ino, sizeof st.st_ino);
        add(&st.st_mtim, sizeof st.st_mtim);
        add(&st.st_ctim, sizeof st.st_ctim);
    }
};

} // namespace

std::string identity_of(const std::string &profile_dir) {
    struct statx sx;
    unsigned long long dev = 0, ino = 0, born_s = 0, born_ns = 0;
    if (statx(AT_FDCWD, profile_dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) ==
        0) {
        dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        ino = sx.stx_ino;
        if (sx.stx_mask & STATX_BTIME) {
            born_s = static_cast<unsigned long long>(sx.stx_btime.tv_sec);
            born_ns = sx.stx_btime.tv_nsec;
        }
    } else {
        // A kernel without statx: device and inode only.
        struct stat st;
        if (lstat(profile_dir.c_str(), &st) != 0) return {};
        dev = st.st_dev;
        ino = st.st_ino;
    }
    char text[96];
    snprintf(text, sizeof text, "%llx-%llx-%llx.%09llu", dev, ino, born_s, born_ns);
    return text;
}

// Every profile directory's own entry changes when its configuration is
// rewritten (the writer renames a new file into it), and the folder holding
// them when one is created or deleted; a volume that comes or goes changes /mnt/HD.
std::string catalogue_stamp() {
    Stamp stamp;
    struct stat st;
    if (lstat(isoprofile::kVolumesRoot, &st) == 0) stamp.add(st);
    DIR *volumes = opendir(isoprofile::kVolumesRoot);
    while (struct dirent *v = volumes ? readdir(volumes) : nullptr) {
        if (v->d_name[0] == '.') continue;
        const std::string root = std::string(isoprofile::kVolumesRoot) + "/" + v->d_name + "/" +
                                 isoprofile::kProfileRoot;
        stamp.add(root);
        if (lstat(root.c_str(), &st) != 0) continue;
        stamp.add(st);
        DIR *profiles = opendir(root.c_str());
        while (struct dirent *p = profiles ? readdir(profiles) : nullptr) {
            if (p->d_name[0] == '.') continue;
            const std::string dir = root + "/" + p->d_name;
            if (lstat(dir.c_str(), &st) != 0) continue;
            stamp.add(dir);
            stamp.add(st);
        }
        if (profiles) closedir(profiles);
    }
    if (volumes) closedir(volumes);
    char text[32];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(stamp.h));
    return text;
}

} // namespace web
