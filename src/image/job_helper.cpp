// SPDX-License-Identifier: MIT
// isoprofile-job: the two steps of a build job that the shell cannot do safely.
//
//   isoprofile-job confine [--ro PATH]... [--rw PATH] -- PROGRAM ARG...
//   isoprofile-job confine PROGRAM ARG...
//       runs PROGRAM (genisoimage) confined (confine.cpp): it sees read-only only
//       the --ro folders and files (without --ro: every mounted volume) and the
//       system's program folders, and may write only in the work folder (--rw,
//       else the working directory), without capabilities, with no new
//       privileges, descriptors 0-2 and a clean environment.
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
#include "../profile/volume_folder.hpp"
#include "confine.hpp"
#include "job_records.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace isoprofile;

namespace {

int fail(const std::string &what, int err = errno) {
    return helper_fail(what, err);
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

// The program at path is this helper (the same file).
bool same_program(const char *path) {
    struct stat self, other;
    return stat("/proc/self/exe", &self) == 0 && stat(path, &other) == 0 &&
           self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

// The part file of the image, created exclusively in the destination folder, as
// the standard output of PROGRAM (genisoimage writing "-o -"): an image for
// another volume is written once, where it stays, instead of being copied there.
int output(const char *destination, const char *image, int argc, char **argv) {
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
    // This helper's own confinement runs here: starting the helper again would
    // cost the build a program's start.
    if (argc >= 2 && !strcmp(argv[1], "confine") && same_program(argv[0]))
        return confine(argc - 2, argv + 2);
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
    if (argc >= 5 && !strcmp(argv[1], "output"))
        return output(argv[2], argv[3], argc - 4, argv + 4);
    if (argc == 4 && !strcmp(argv[1], "settle")) return settle(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "discard")) return discard(argv[2], argv[3]);
    fprintf(stderr,
            "usage: isoprofile-job confine [--ro PATH]... [--rw PATH] -- PROGRAM ARG... | "
            "place IMAGE DESTINATION | "
            "sums LIST TREE | recheck LIST | keep NAME | output DESTINATION IMAGE PROGRAM ARG... | "
            "settle DESTINATION IMAGE | discard DESTINATION IMAGE\n");
    return 2;
}
