// SPDX-License-Identifier: MIT
// Mirroring of source trees into a staging tree as directories and absolute
// symbolic links, counting of trees, and the size of one file.
#include "../core/boundary.hpp"
#include "../profile/profile_internal.hpp"
#include "../profile/volumes.hpp"
#include "../shell/shell_escape.hpp"
#include "isoplatform.h"

#include <cerrno>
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
        return LIB_Velto_Nftw(s.get(), LIB_Dump_Link_File_To_Path, 1024, FTW_PHYS, &ctx);
    });
}

extern "C" int LIB_Dump_Link_File_To_Path(const char *path, const struct stat * /*st*/, int type,
                                          struct FTW * /*ftw*/, void *user) {
    if (!user) return ISOPROFILE_ERR_MISSING;
    if (!path) return 0;
    // Profile directories and their staging trees are never mirrored.
    if (strstr(path, ".systemfile")) return 0;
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
