// SPDX-License-Identifier: MIT
// Mirroring of source trees into a staging tree as directories and absolute
// symbolic links, counting of trees, and the size of one file.
#include "../core/boundary.hpp"
#include "../core/owners.hpp"
#include "../profile/profile_internal.hpp"
#include "../profile/volume_folder.hpp"
#include "../shell/shell_escape.hpp"
#include "isoplatform.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace isoprofile;

namespace {

// "--": a mirrored name may begin with "-".
constexpr const char kRemoveEntry[] = "rm -rf -- %s";

// Handed to the mirroring callback as its user pointer.
struct MirrorContext {
    int prefix_length; // characters of the resolved source before its last "/"
    int flags;         // ISOPROFILE_MIRROR_REPLACE: replace entries that already exist
};

int create_entry(const char *source, const char *rel, int type) {
    return type == FTW_D ? mkdir(rel, 0777) : symlink(source, rel);
}

// The mirror's walk: a physical walk, folders before their contents, reporting
// entries as nftw does to the mirroring callback, but reaching every folder by a
// descriptor opened without following links, from / down. A folder swapped for a
// link at any moment, on the way to the source or inside it, is then never
// entered: nothing of what it leads to (off the volumes, or anywhere) is mirrored.
class SourceWalk {
  public:
    explicit SourceWalk(MirrorContext &ctx) : ctx_(ctx) {}

    int run(const std::string &source) {
        const size_t slash = source.rfind('/');
        const std::string parent = slash == 0 ? "/" : source.substr(0, slash);
        const int dir = parent == kVolumesRoot ? open_volumes_root() : open_volume_folder(parent);
        if (dir < 0) return ISOPROFILE_ERR_MISSING;
        path_ = source;
        const int rc = visit(dir, source.c_str() + slash + 1, 0);
        close(dir);
        return rc;
    }

  private:
    // /mnt/HD, for a whole volume as the source: its components without links.
    static int open_volumes_root() {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int mnt = open("/mnt", kFlags);
        if (mnt < 0) return -1;
        const int hd = openat(mnt, "HD", kFlags);
        close(mnt);
        return hd;
    }

    int report(const struct stat &st, int type, int level) {
        struct FTW pos;
        pos.base = static_cast<int>(path_.rfind('/') + 1);
        pos.level = level;
        return LIB_Dump_Link_File_To_Path(path_.c_str(), &st, type, &pos, &ctx_);
    }

    int visit(int dir_fd, const char *name, int level) {
        struct stat st;
        memset(&st, 0, sizeof st);
        if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return report(st, FTW_NS, level);
        if (S_ISLNK(st.st_mode)) return report(st, FTW_SL, level);
        if (!S_ISDIR(st.st_mode)) return report(st, FTW_F, level);
        const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!d) {
            if (fd >= 0) close(fd);
            return report(st, FTW_DNR, level);
        }
        DirHandle owner(d);
        int rc = report(st, FTW_D, level);
        // Profile directories are never mirrored (the callback skips all below).
        if (rc != 0 || !strcmp(name, kSystemFolder)) return rc;
        const size_t len = path_.size();
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            path_ += "/";
            path_ += e->d_name;
            rc = visit(dirfd(d), e->d_name, level + 1);
            path_.resize(len);
            if (rc != 0) return rc;
        }
        return 0;
    }

    MirrorContext &ctx_;
    std::string path_;
};

} // namespace

extern "C" int LIB_Creat_ISO_Virtual_Path(const char *source, const char *dest, int flags) {
    if (!source || !dest) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        HeapText s(LIB_Get_Strdup_Realpath(source));
        HeapText d(LIB_Get_Strdup_Realpath(dest));
        if (!s || !d) return ISOPROFILE_ERR_MISSING; // nothing is walked or created
        // Only what lies on the volumes is ever mirrored ("/" or a link leading out is not).
        if (!on_mounted_volume(s.get())) return ISOPROFILE_ERR_MISSING;
        MirrorContext ctx;
        ctx.prefix_length = static_cast<int>(strrchr(s.get(), '/') - s.get());
        ctx.flags = flags;
        if (chdir(d.get()) != 0) return ISOPROFILE_ERR_MISSING;
        return SourceWalk(ctx).run(s.get());
    });
}

extern "C" int LIB_Dump_Link_File_To_Path(const char *path, const struct stat * /*st*/, int type,
                                          struct FTW * /*ftw*/, void *user) {
    if (!user) return ISOPROFILE_ERR_MISSING;
    if (!path) return 0;
    // Profile directories and their staging trees are never mirrored.
    if (in_profile_root(path)) return 0;
    if (type != FTW_D && type != FTW_F && type != FTW_NS) return 0;
    const MirrorContext &ctx = *static_cast<const MirrorContext *>(user);
    if (ctx.prefix_length < 0 || strlen(path) <= static_cast<size_t>(ctx.prefix_length) + 1)
        return 0;
    const char *rel = path + ctx.prefix_length + 1;
    // An entry that cannot be made (no space, no inodes, no permission) ends the walk
    // with -1: a mirror that lacks part of the selection is not a success.
    if (create_entry(path, rel, type) == 0) return 0;
    if (errno != EEXIST) return ISOPROFILE_ERR_MISSING;
    if (!(ctx.flags & ISOPROFILE_MIRROR_REPLACE)) return 0; // the existing entry stays
    LIB_Remove_Same_Name_File(rel);
    return create_entry(path, rel, type) == 0 ? 0 : -1;
}

extern "C" int LIB_Remove_Same_Name_File(const char *path) {
    if (!path) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        HeapText p = escaped(path);
        return p ? LIB_Velto_System(kRemoveEntry, p.get()) : -1;
    });
}

extern "C" int LIB_Get_Total_File_Num(const char *path, int *counter, IsoWalkCallback cb) {
    if (counter) *counter = 0;
    if (!path || !cb) return ISOPROFILE_ERR_MISSING;
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        HeapText r(LIB_Get_Strdup_Realpath(path));
        if (!r || chdir(r.get()) != 0) return ISOPROFILE_ERR_MISSING;
        return LIB_Velto_Nftw(r.get(), cb, 1024, FTW_PHYS, counter);
    });
}

extern "C" int LIB_Get_Total_File_Num_Filter1(const char *path, const struct stat * /*st*/,
                                              int type, struct FTW * /*ftw*/, void *user) {
    if (!user) return ISOPROFILE_ERR_MISSING;
    int &counter = *static_cast<int *>(user);
    if (type == FTW_F || type == FTW_D || type == FTW_SL)
        ++counter;
    else if (type == FTW_SLN && path)
        remove(path);
    return 0;
}

extern "C" int64_t LIB_Get_File_Size(const char *path) {
    if (!path) return 0;
    struct stat st;
    memset(&st, 0, sizeof st);
    if (lstat(path, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size) / 1024;
}
