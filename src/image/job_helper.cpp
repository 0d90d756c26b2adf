// SPDX-License-Identifier: MIT
// isoprofile-job: the two steps of a build job that the shell cannot do safely.
//
//   isoprofile-job confine PROGRAM ARG...
//       runs PROGRAM (genisoimage) where only the mounted volumes and read-only
//       system folders exist: a private mount namespace whose root is a fresh
//       read-only tmpfs holding each volume at its own path, /bin, /sbin, /lib*,
//       /usr, the program's own folder, /etc/localtime and /dev/null. A link that
//       leads off the volumes, swapped in at any moment of the build, then names
//       nothing (or a system file) instead of a file of the appliance.
//   isoprofile-job output DESTINATION IMAGE PROGRAM ARG... | settle DESTINATION IMAGE
//                  | discard DESTINATION IMAGE
//       an image for another volume written straight into a part file created
//       exclusively in its destination, then given its name (or removed).
//   isoprofile-job sums LIST TREE | recheck LIST | keep NAME
//       the steps that read the build's list (job_records.hpp).
//   isoprofile-job place IMAGE DESTINATION
//       moves IMAGE (in the working directory) into the folder DESTINATION as a
//       regular file of the same name: the folder opened without following any
//       link and still on its volume's file system, a hidden part file created
//       exclusively in it, both renames without following links. A failure says
//       why on standard error, exits 1 and leaves an earlier image in place.
#include "../profile/volumes.hpp"
#include "job_records.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using namespace isoprofile;

namespace {

// Says what failed (with the system's reason when err is not 0); the exit status.
int fail(const std::string &what, int err = errno) {
    fprintf(stderr, "isoprofile-job: %s%s%s\n", what.c_str(), err ? ": " : "",
            err ? strerror(err) : "");
    return 1;
}

// ---- confine ----

// The program as the shell would find it on PATH, as a canonical path.
std::string find_program(const char *name) {
    if (strchr(name, '/')) {
        char *real = realpath(name, nullptr);
        std::string out = real ? real : "";
        free(real);
        return out;
    }
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start);
        candidate = (candidate.empty() ? "." : candidate) + "/" + name;
        start = end + 1;
        if (access(candidate.c_str(), X_OK) != 0) continue;
        char *real = realpath(candidate.c_str(), nullptr);
        std::string out = real ? real : "";
        free(real);
        if (!out.empty()) return out;
    }
    return "";
}

bool make_dirs(const std::string &path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// The remount keeps the flags the source has (a user namespace may not drop them).
bool bind_read_only(const std::string &source, const std::string &target) {
    struct statvfs vfs;
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        statvfs(target.c_str(), &vfs) != 0)
        return false;
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    return mount(nullptr, target.c_str(), nullptr, flags, nullptr) == 0;
}

// A private mount namespace: as root, or else in a user namespace of its own where
// the caller is root over nothing but its own files.
bool private_mounts() {
    if (unshare(CLONE_NEWNS) == 0) return true;
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    auto write_to = [](const char *file, const std::string &text) {
        int fd = open(file, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    };
    write_to("/proc/self/setgroups", "deny");
    return write_to("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           write_to("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// The new root is built on /tmp of the private namespace (a folder that exists
// everywhere and is not a volume); the program's folder is opened before /tmp is
// covered, since the program may live there.
int confine(int argc, char **argv) {
    if (argc < 1) return fail("confine: no program", 0);
    const std::string program = find_program(argv[0]);
    if (program.empty()) return fail(std::string("confine: ") + argv[0] + " not found", 0);
    const std::string program_dir = program.substr(0, program.rfind('/'));
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return fail("confine: working directory");
    if (!private_mounts())
        return fail("the build cannot be confined to the volumes (no private mount namespace)");
    // Opened in the new namespace: a bind takes its source from this namespace only.
    const int program_fd = open(program_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (program_fd < 0) return fail("confine: " + program_dir);
    const std::string root = "/tmp";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("isoprofile-root", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") != 0)
        return fail("confine: private root");

    // Each mounted volume at its own path, with what is mounted below it.
    if (!make_dirs(root + kVolumesRoot)) return fail("confine: volumes root");
    struct stat volumes_st;
    if (DIR *d = opendir(kVolumesRoot)) {
        if (fstat(dirfd(d), &volumes_st) != 0) return fail("confine: volumes");
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = std::string(kVolumesRoot) + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                st.st_dev == volumes_st.st_dev)
                continue;
            const std::string target = root + path;
            if (mkdir(target.c_str(), 0755) != 0 ||
                mount(path.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return fail("confine: " + path);
        }
        closedir(d);
    }
    // The system's programs and libraries, read-only; links among them (a merged
    // /usr) as they are.
    for (const char *dir : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/usr"}) {
        struct stat st;
        if (lstat(dir, &st) != 0) continue;
        const std::string target = root + dir;
        if (S_ISLNK(st.st_mode)) {
            char to[PATH_MAX];
            const ssize_t n = readlink(dir, to, sizeof to - 1);
            if (n <= 0 ||
                symlink(std::string(to, static_cast<size_t>(n)).c_str(), target.c_str()) != 0)
                return fail(std::string("confine: ") + dir);
        } else if (S_ISDIR(st.st_mode)) {
            if (mkdir(target.c_str(), 0755) != 0 || !bind_read_only(dir, target))
                return fail(std::string("confine: ") + dir);
        }
    }
    const std::string program_target = root + program_dir;
    struct stat st;
    if (lstat(program_target.c_str(), &st) != 0) {
        if (!make_dirs(program_target) ||
            !bind_read_only("/proc/self/fd/" + std::to_string(program_fd), program_target))
            return fail("confine: " + program_dir);
    }
    close(program_fd);
    // Files, bound onto empty files of the same name.
    for (const char *file : {"/dev/null", "/etc/localtime"}) {
        const std::string target = root + file;
        if (access(file, F_OK) != 0) continue;
        const std::string dir = target.substr(0, target.rfind('/'));
        int fd = make_dirs(dir) ? open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644) : -1;
        if (fd < 0) return fail(std::string("confine: ") + file);
        close(fd);
        if (mount(file, target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return fail(std::string("confine: ") + file);
    }
    if (mount(nullptr, root.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) != 0 ||
        chdir(root.c_str()) != 0 || chroot(".") != 0 || chdir(cwd) != 0)
        return fail("confine: entering the private root");
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    return fail("confine: " + program);
}

// ---- place ----

// The file's data on the disc before it takes the image's name.
bool fsync_at(int dir, const std::string &name) {
    const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool copy_data(int from, int to) {
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return fsync(to) == 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                return false;
            }
            done += w;
        }
    }
}

// The destination folder, opened without following any link and on its volume
// (volume: its device); -1 once the reason is said.
int open_destination(const std::string &dest, dev_t *volume) {
    const int dir = open_volume_folder(dest, volume);
    if (dir >= 0) return dir;
    const int err = errno;
    if (err == ENOENT) return fail("the destination folder " + dest + " is gone", 0), -1;
    if (err == ELOOP || err == ENOTDIR)
        return fail("the destination folder " + dest +
                        " is not a folder (a link or a file stands on its way)",
                    0),
               -1;
    if (err == EXDEV)
        return fail("the destination folder " + dest +
                        " is not on a mounted volume (unmounted, or another file system)",
                    0),
               -1;
    return fail("the destination folder " + dest, err), -1;
}

std::string part_name(const char *image) {
    return std::string(".") + image + ".part";
}

// The part file renamed to the image's name in dir, and found there after.
int finish(int dir, const std::string &dest, const char *image, dev_t volume, ino_t made) {
    const std::string part = part_name(image);
    struct stat part_st;
    if (fstatat(dir, part.c_str(), &part_st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(part_st.st_mode) || part_st.st_ino != made) {
        return fail("the part file in " + dest + " was replaced", 0);
    }
    if (renameat(dir, part.c_str(), dir, image) != 0) {
        const int err = errno;
        unlinkat(dir, part.c_str(), 0);
        if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
            return fail(std::string("a folder named ") + image + " is in the destination " + dest,
                        0);
        return fail("cannot rename the image in " + dest, err);
    }
    struct stat dir_st, final_st;
    if (fstat(dir, &dir_st) != 0 || dir_st.st_dev != volume ||
        fstatat(dir, image, &final_st, AT_SYMLINK_NOFOLLOW) != 0 || final_st.st_ino != made)
        return fail("the image in " + dest + " was replaced", 0);
    return 0;
}

int place(const char *image, const char *destination) {
    const std::string dest = destination;
    const std::string part = part_name(image);
    const int image_fd = open(image, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat image_st;
    if (image_fd < 0 || fstat(image_fd, &image_st) != 0 || !S_ISREG(image_st.st_mode))
        return fail(std::string("the image ") + image + " cannot be read");
    dev_t volume = 0;
    const int dir = open_destination(dest, &volume);
    if (dir < 0) return 1;
    // What an earlier, interrupted move left under the part name; a folder there is
    // not ours to remove.
    if (unlinkat(dir, part.c_str(), 0) != 0 && errno != ENOENT)
        return fail("cannot remove " + dest + "/" + part);
    // The same file system: a hard link is the exclusive creation; another: a copy
    // into a part file created exclusively.
    ino_t made = 0;
    struct stat dir_st;
    if (fstat(dir, &dir_st) == 0 && dir_st.st_dev == image_st.st_dev) {
        if (linkat(AT_FDCWD, image, dir, part.c_str(), 0) != 0)
            return fail("cannot create " + dest + "/" + part);
        made = image_st.st_ino;
    } else {
        const int out =
            openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) return fail("cannot create " + dest + "/" + part);
        struct stat out_st;
        const bool copied = fstat(out, &out_st) == 0 && copy_data(image_fd, out);
        const int err = errno;
        if (close(out) != 0 || !copied) {
            unlinkat(dir, part.c_str(), 0);
            return fail("cannot write the image into " + dest, copied ? errno : err);
        }
        made = out_st.st_ino;
    }
    const int rc = finish(dir, dest, image, volume, made);
    if (rc == 0) unlink(image);
    close(dir);
    close(image_fd);
    return rc;
}

// ---- output, settle, discard: an image written straight into its destination ----

// The part file of the image, created exclusively in the destination folder, as
// the standard output of PROGRAM (genisoimage writing "-o -"): an image for
// another volume is written once, where it stays, instead of being copied there.
int output(const char *destination, const char *image, char **argv) {
    const std::string dest = destination, part = part_name(image);
    dev_t volume = 0;
    const int dir = open_destination(dest, &volume);
    if (dir < 0) return 1;
    if (unlinkat(dir, part.c_str(), 0) != 0 && errno != ENOENT)
        return fail("cannot remove " + dest + "/" + part);
    const int out = openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (out < 0) return fail("cannot create " + dest + "/" + part);
    if (dup2(out, STDOUT_FILENO) < 0) return fail("cannot write " + dest + "/" + part);
    close(out);
    close(dir);
    execv(argv[0], argv);
    return fail(std::string("cannot start ") + argv[0]);
}

// The part file written by output: ours (a regular file of this user's, one link)
// becomes the image.
int settle(const char *destination, const char *image) {
    const std::string dest = destination, part = part_name(image);
    dev_t volume = 0;
    const int dir = open_destination(dest, &volume);
    if (dir < 0) return 1;
    struct stat st;
    if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || st.st_nlink != 1 || st.st_dev != volume) {
        close(dir);
        return fail("the part file in " + dest + " is gone or was replaced", 0);
    }
    const int rc = fsync_at(dir, part) ? finish(dir, dest, image, volume, st.st_ino)
                                       : fail("cannot write " + dest + "/" + part);
    close(dir);
    return rc;
}

// The part file of a build that failed goes.
int discard(const char *destination, const char *image) {
    const std::string dest = destination, part = part_name(image);
    const int dir = open_volume_folder(dest, nullptr);
    if (dir < 0) return 0;
    struct stat st;
    if (fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid())
        unlinkat(dir, part.c_str(), 0);
    close(dir);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && !strcmp(argv[1], "confine")) return confine(argc - 2, argv + 2);
    if (argc == 4 && !strcmp(argv[1], "place")) return place(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "sums")) return hash_build_list(argv[2], argv[3]);
    if (argc == 3 && !strcmp(argv[1], "recheck")) return recheck_build_list(argv[2]);
    if (argc == 3 && !strcmp(argv[1], "keep")) return keep_snapshot(argv[2]);
    if (argc >= 5 && !strcmp(argv[1], "output")) return output(argv[2], argv[3], argv + 4);
    if (argc == 4 && !strcmp(argv[1], "settle")) return settle(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "discard")) return discard(argv[2], argv[3]);
    fprintf(stderr,
            "usage: isoprofile-job confine PROGRAM ARG... | place IMAGE DESTINATION | "
            "sums LIST TREE | recheck LIST | keep NAME | output DESTINATION IMAGE PROGRAM ARG... | "
            "settle DESTINATION IMAGE | discard DESTINATION IMAGE\n");
    return 2;
}
