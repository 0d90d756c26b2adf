// SPDX-License-Identifier: MIT
// Tree walk with a user pointer. It carries its state on the stack, so walks may
// nest or re-enter from a callback, which libc's nftw cannot do with a user pointer.
#include "isoplatform.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Walk {
    LIB_Velto_Nftw_Callback cb;
    void *user;
    int flags;
    std::string path; // path of the current entry, grown and cut as the walk moves
};

int classify(int dirfd, const char *name, const Walk &w, struct stat *st) {
    if (fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return FTW_NS;
    if (S_ISLNK(st->st_mode)) {
        if (w.flags & FTW_PHYS) return FTW_SL;
        struct stat target;
        if (fstatat(dirfd, name, &target, 0) != 0) return FTW_SLN;
        *st = target;
    }
    return S_ISDIR(st->st_mode) ? FTW_D : FTW_F;
}

int visit(Walk &w, int dirfd, const char *name, int level);

// A directory that opens is reported as FTW_D before its contents; one that does
// not is reported as FTW_DNR, as nftw does.
int visit_dir(Walk &w, int dirfd, const char *name, const struct stat &st, int level, size_t base) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Closed on every way out, a failed allocation of the path included.
    std::unique_ptr<DIR, int (*)(DIR *)> dir(fd >= 0 ? fdopendir(fd) : nullptr, closedir);
    if (!dir && fd >= 0) close(fd);
    struct FTW pos = {static_cast<int>(base), level};
    int rc = w.cb(w.path.c_str(), &st, dir ? FTW_D : FTW_DNR, &pos, w.user);
    if (rc != 0 || !dir) return rc;
    const size_t len = w.path.size();
    while (struct dirent *e = readdir(dir.get())) {
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        if (len == 0 || w.path[len - 1] != '/') w.path += '/';
        w.path += n;
        rc = visit(w, ::dirfd(dir.get()), n, level + 1);
        w.path.resize(len);
        if (rc != 0) break;
    }
    return rc;
}

int visit(Walk &w, int dirfd, const char *name, int level) {
    struct stat st;
    memset(&st, 0, sizeof st);
    int type = classify(dirfd, name, w, &st);
    size_t slash = w.path.find_last_of('/');
    size_t base = (slash == std::string::npos || slash + 1 == w.path.size()) ? 0 : slash + 1;
    if (type == FTW_D) return visit_dir(w, dirfd, name, st, level, base);
    struct FTW pos = {static_cast<int>(base), level};
    return w.cb(w.path.c_str(), &st, type, &pos, w.user);
}

} // namespace

extern "C" int LIB_Velto_Nftw(const char *root, LIB_Velto_Nftw_Callback cb, int /*nopenfd*/,
                              int flags, void *user) {
    if (!root || !*root || !cb) return -1;
    try {
        Walk w{cb, user, flags, root};
        struct stat st;
        if (lstat(root, &st) != 0) return -1;
        return visit(w, AT_FDCWD, root, 0);
    } catch (...) {
        return -1;
    }
}
