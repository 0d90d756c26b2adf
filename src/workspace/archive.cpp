// SPDX-License-Identifier: MIT
// Archive of a profile's staging tree, its restore, and the discard of changes.
#include "../catalogue/leftovers.hpp"
#include "../core/boundary.hpp"
#include "../profile/profile_internal.hpp"
#include "../profile/profile_lock.hpp"
#include "../shared/leftover_rule.hpp"
#include "../shared/tar_members.hpp"
#include "../shared/tree_lock.hpp"
#include "../shell/remove_tree.hpp"
#include "../shell/shell_escape.hpp"
#include "isoplatform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace isoprofile;

namespace {

// Nothing runs after a failed cd: a stale profile path must not make the removal
// act in the caller's working directory. "./*.tar" and "--" keep names that begin
// with "-" from being read as options. GNU tar reads backslash escapes in the names
// it is given ("a\\0b" would name "a"): --no-unquote, where tar knows it, keeps them;
// and it takes an archive name with a colon before any slash for a remote host:
// "./" in front keeps the archive local. The new archive is written beside the old
// one and renamed over it, and only then are other archives removed, so that a
// full volume or a crash never leaves the profile without its last saved state.
constexpr const char kSaveArchive[] =
    "cd %s || exit 1;test -d %s && (q=;"
    "tar --no-unquote -cf /dev/null -T /dev/null 2>/dev/null && q=--no-unquote;"
    "tar $q -cf ./.%s.tar.part -- %s && mv -f ./.%s.tar.part ./%s.tar || "
    "{ rm -f ./.%s.tar.part; exit 1; };"
    "for f in ./*.tar; do [ \"$f\" = ./%s.tar ] || rm -f \"$f\"; done)";
// The archive is extracted into a hidden folder of its own (two restores at once
// must not share one; the library makes it and holds it locked while the restore
// runs, so that no sweep takes it) beside the staging tree, and only
// the staging tree's own folder is taken from it (a real folder, not a link); the
// library then exchanges it with the current staging tree in one rename, so that
// no reader ever finds the selection missing, and only when tar read the whole
// archive: a truncated, corrupt or missing archive leaves the selection as it was
// and fails. The archive's headers were checked first: only folders and links
// below the staging tree's folder. No name goes to tar as -C: GNU tar would read
// backslash escapes in it.
constexpr const char kExtractArchive[] =
    "cd %s || exit 1;t=./%s;[ -d \"$t\" ] || exit 1;"
    "(cd \"$t\" && tar -xf %s) && [ -d \"$t\"/%s ] && [ ! -h \"$t\"/%s ]";

// Puts the folder from (in dir) in place of to in one step, exchanging the two
// (Linux 3.15, on file systems that have it); without an exchange, to is first
// moved to aside. What was at to ends at from or aside; false on failure, with
// to as it was.
bool replace_folder(int dir, const std::string &from, const std::string &to,
                    const std::string &aside) {
#if defined(SYS_renameat2) && defined(RENAME_EXCHANGE)
    if (syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return false;
#endif
    struct stat st;
    if (fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && renameat(dir, from.c_str(), dir, to.c_str()) == 0;
    if (renameat(dir, to.c_str(), dir, aside.c_str()) != 0) return false;
    if (renameat(dir, from.c_str(), dir, to.c_str()) == 0) return true;
    renameat(dir, aside.c_str(), dir, to.c_str());
    return false;
}

// A tar archive ends with two zero blocks. tar itself takes an archive cut at a
// block boundary for a whole one; a staging tree's archive holds only headers,
// so any cut leaves a header, not zeros, at its end.
bool archive_complete(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    char tail[1024];
    bool whole = fstat(fd, &st) == 0 && st.st_size >= 1024 && st.st_size % 512 == 0 &&
                 pread(fd, tail, sizeof tail, st.st_size - 1024) == sizeof tail &&
                 std::all_of(tail, tail + sizeof tail, [](char c) { return c == 0; });
    close(fd);
    return whole;
}

// A restore's extraction folder, made in the profile directory and locked until
// the restore has ended; the command removes it, and this owner whatever is left.
class RestoreFolder {
  public:
    explicit RestoreFolder(const std::string &profile_dir)
        : folder_(profile_dir, files::kRestorePrefix) {}
    // Whatever it holds (an extraction cut short by a failed allocation too).
    ~RestoreFolder() {
        if (folder_.made()) remove_folder_now(folder_.path());
    }
    RestoreFolder(const RestoreFolder &) = delete;
    RestoreFolder &operator=(const RestoreFolder &) = delete;
    bool made() const { return folder_.made(); }
    std::string name() const { return folder_.name(); }

  private:
    PrivateFolder folder_;
};

// File times come from a clock that advances in ticks of a few milliseconds: an
// entry added within the tick the archive was written in would carry the
// archive's own time, and not be seen as changed since the save. The save returns
// once that tick is over, still holding the tree, so every later change is later.
void wait_past_mtime(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    for (int i = 0; i < 200; ++i) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_mtim.tv_sec ||
            (now.tv_sec == st.st_mtim.tv_sec && now.tv_nsec > st.st_mtim.tv_nsec))
            return;
        const struct timespec pause = {0, 500 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// A handle that names one profile: an absolute directory and an image name of one
// path component. Builds texts: call inside the guard.
bool names_one_profile(const IsoImgInfo *info) {
    return info && info->profilePath[0] == '/' && is_single_component(field(info->isoImgName));
}

} // namespace

extern "C" int LIB_Save_Iso_Image_Vpath(const IsoImgInfo *info) {
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        if (!names_one_profile(info)) return ISOPROFILE_ERR_MISSING;
        // One save or restore of a profile at a time, and none while a launch
        // reads the staging tree.
        ProfileLock lock(field(info->profilePath), ProfileLock::Exclusive);
        if (!lock.held()) return ISOPROFILE_ERR_MISSING;
        // An add waits while the tree is archived.
        const TreeLock tree(files::files_of(*info).dir, files::files_of(*info).name,
                            TreeLock::Shared);
        sweep_profile_leftovers(*info);
        HeapText path = escaped(field(info->profilePath).c_str());
        HeapText name = escaped(field(info->isoImgName).c_str());
        if (!path || !name) return ISOPROFILE_ERR_MISSING;
        const char *n = name.get();
        const int rc = LIB_Velto_System(kSaveArchive, path.get(), n, n, n, n, n, n, n);
        if (rc == 0) wait_past_mtime(files::files_of(*info).archive());
        return rc;
    });
}

extern "C" int LIB_Load_Iso_Image_Vpath(const IsoImgInfo *source, const IsoImgInfo *target) {
    return guarded(ISOPROFILE_ERR_MISSING, [&] {
        if (!names_one_profile(source) || !names_one_profile(target)) return ISOPROFILE_ERR_MISSING;
        ProfileLock lock(field(target->profilePath), ProfileLock::Exclusive);
        if (!lock.held()) return ISOPROFILE_ERR_MISSING;
        // An add waits until the restored tree is in place, then adds to it.
        const TreeLock tree(files::files_of(*target).dir, files::files_of(*target).name,
                            TreeLock::Exclusive);
        sweep_profile_leftovers(*target);
        HeapText t_path = escaped(field(target->profilePath).c_str());
        HeapText t_name = escaped(field(target->isoImgName).c_str());
        const std::string archive = files::files_of(*source).archive();
        HeapText s_archive = escaped(archive.c_str());
        HeapText s_name = escaped(field(source->isoImgName).c_str());
        if (!t_path || !t_name || !s_archive || !s_name) return ISOPROFILE_ERR_MISSING;
        if (!archive_complete(archive)) return ISOPROFILE_ERR_MISSING;
        RestoreFolder folder(field(target->profilePath));
        if (!folder.made()) return ISOPROFILE_ERR_MISSING;
        HeapText extraction = escaped(folder.name().c_str());
        if (!extraction) return ISOPROFILE_ERR_MISSING;
        // Only folders and links of the staging tree: nothing else is ever made.
        if (!archive_members(archive, field(source->isoImgName)).not_allowed.empty())
            return ISOPROFILE_ERR_MISSING;
        const char *sn = s_name.get();
        const int rc = LIB_Velto_System(kExtractArchive, t_path.get(), extraction.get(),
                                        s_archive.get(), sn, sn);
        bool replaced = false;
        if (rc == 0) {
            // Every name made before the folder is opened: nothing after it throws.
            const std::string from = folder.name() + "/" + field(source->isoImgName);
            const std::string to = field(target->isoImgName), aside = folder.name() + "/.previous";
            const int dir =
                open(target->profilePath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            replaced = dir >= 0 && replace_folder(dir, from, to, aside);
            if (dir >= 0) close(dir);
        }
        // The extraction folder goes with what it holds now: the previous staging
        // tree, or what tar made of a damaged archive.
        remove_tree(field(target->profilePath) + "/" + folder.name());
        if (rc != 0) return rc;
        return replaced ? 0 : ISOPROFILE_ERR_MISSING;
    });
}

extern "C" int LIB_Save_Mdify_Iso_Image_Config(const IsoImgInfo *info) {
    return LIB_Load_Iso_Image_Vpath(info, info);
}
