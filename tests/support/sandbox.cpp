// SPDX-License-Identifier: MIT
#include "sandbox.hpp"

#include "isoplatform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

// Gives the tests their surroundings: a cleaned /tmp, tmpfs volumes under /mnt/HD, ready-made
// profiles, and helpers for files and shell commands. SandboxTest cleans up before each test and
// drops the volumes after it; a Volume is mounted as long as its object lives. The file and shell
// helpers stand on their own, and the larger ones, such as make_profile and in_private_root, are
// built on them. Mounting and chroot need the rights the sandbox grants, so SetUp skips tests
// started outside it.
std::string sandbox_mac() {
    const char *m = getenv("ISOPROFILE_TEST_MAC");
    return m ? m : "";
}

Volume::Volume(std::string name, unsigned long long size_kib) : path_("/mnt/HD/" + name) {
    // The result is not checked, as the directory may exist already; if it is really missing, the
    // mount below fails and throws.
    mkdir(path_.c_str(), 0755);
    std::string opts = "size=" + std::to_string(size_kib) + "k,mode=755";
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, opts.c_str()) != 0)
        throw std::runtime_error("mount " + path_ + ": " + strerror(errno));
}

Volume::~Volume() {
    // A lazy unmount works even while a process still has files open there, and it uncovers the
    // empty directory for rmdir.
    umount2(path_.c_str(), MNT_DETACH);
    rmdir(path_.c_str());
}

// Empties the sandbox's /tmp. Directories bound in from the host (a checkout under
// the host's /tmp) are other file systems and are never entered.
void clean_tmp(const std::string &keep) {
    struct stat tmp;
    if (stat("/tmp", &tmp) != 0) return;
    for (const std::string &name : list_dir("/tmp")) {
        std::string path = "/tmp/" + name;
        struct stat st;
        // lstat looks at a link itself, so a link to another file system is removed like any other
        // entry of /tmp.
        if (name == keep || lstat(path.c_str(), &st) != 0 || st.st_dev != tmp.st_dev) continue;
        sh("/bin/rm -rf --one-file-system " + quote(path));
    }
}

void SandboxTest::SetUp() {
    // Has to come before everything else: the steps below delete the contents of /tmp and /mnt/HD.
    if (std::string(getenv("ISOPROFILE_SANDBOX") ? getenv("ISOPROFILE_SANDBOX") : "") != "inside")
        GTEST_SKIP() << "run through tests/support/sandbox.sh";
    // Leaves any directory that is about to be removed or unmounted.
    ASSERT_EQ(0, chdir("/"));
    clean_tmp();
    // Volumes left by an earlier test are unmounted first. Should that fail, --one-file-system
    // keeps rm from crossing into a mount below the directory.
    sh("for d in /mnt/HD/*; do umount -l \"$d\" 2>/dev/null; /bin/rm -rf --one-file-system \"$d\"; "
       "done 2>/dev/null");
}

void SandboxTest::TearDown() {
    if (chdir("/") != 0) ADD_FAILURE() << "chdir /";
    // Let background jobs of this test end before their volumes go away.
    // "[g]" and "[c]": the shell running pkill holds the words too, and must live on.
    sh("pkill -f [g]enisoimage 2>/dev/null; pkill -f [c]timg.sh 2>/dev/null; true");
    // Destroying the Volume objects unmounts them.
    volumes_.clear();
}

Volume &SandboxTest::volume(const std::string &name, unsigned long long size_kib) {
    // Held by pointer, so a reference handed out earlier stays valid when the vector grows.
    volumes_.push_back(std::make_unique<Volume>(name, size_kib));
    return *volumes_.back();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

// Puts a shell script in /tmp/fakebin that stands in for a real command. With an empty before_path
// the PATH is left alone; otherwise the caller has to restore it.
void fake_command(const std::string &name, const std::string &body,
                  const std::string &before_path) {
    make_dirs("/tmp/fakebin");
    const std::string file = "/tmp/fakebin/" + name;
    write_file(file, "#!/bin/sh\n" + body);
    if (chmod(file.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + file);
    // Built from the caller's saved PATH, not the current one, so repeated calls do not stack up
    // the same directory.
    if (!before_path.empty()) setenv("PATH", ("/tmp/fakebin:" + before_path).c_str(), 1);
}

// A file that cannot be opened reads as an empty string; use exists() to tell the two apart.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void make_dirs(const std::string &path) {
    std::string cur;
    for (size_t i = 0; i <= path.size(); ++i) {
        // Cuts the path at every slash but the leading one: "/tmp/w/d" makes /tmp, /tmp/w and
        // /tmp/w/d. Errors are ignored because the upper levels usually exist.
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            cur = path.substr(0, i);
            mkdir(cur.c_str(), 0755);
        }
    }
}

void set_mtime(const std::string &path, time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    // Sets access and modification time alike, and for a link those of the link itself.
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        ADD_FAILURE() << "utimensat " << path << ": " << strerror(errno);
}

// A dangling link counts as existing, since lstat does not follow it.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string link_target(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminator, so the length comes from its result. An empty string means the
    // path is not a link or cannot be read.
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> out;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    // readdir has no fixed order; sorting lets tests compare whole listings.
    std::sort(out.begin(), out.end());
    return out;
}

static void tree_into(const std::string &root, const std::string &rel,
                      std::vector<std::string> &out) {
    for (const std::string &n : list_dir(root + (rel.empty() ? "" : "/" + rel))) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        std::string full = root + "/" + r;
        // is_dir does not follow links, so a link to a directory falls to the next branch and a
        // loop of links cannot trap the recursion. A directory d holding f gives "d/" and then
        // "d/f".
        if (is_dir(full)) {
            out.push_back(r + "/");
            tree_into(root, r, out);
        } else if (!link_target(full).empty()) {
            out.push_back(r + " -> " + link_target(full));
        } else {
            out.push_back(r);
        }
    }
}

std::vector<std::string> tree(const std::string &root) {
    std::vector<std::string> out;
    tree_into(root, "", out);
    return out;
}

// Returns standard output only. The status is -1 if the command could not be started or ended by a
// signal.
std::string sh(const std::string &cmd, int *status) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string quote(const std::string &text) {
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so it is checked at least once even with a zero
    // deadline, and once more after the last sleep.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Builds a complete profile on a volume: directory, info record and config file. A stamp of
// 20240131235959 becomes part of the directory name and the numeric profileId, and its first eight
// digits appear in the display name as "name(20240131)".
IsoImgInfo make_profile(const std::string &volume_path, const std::string &stamp,
                        const std::string &image_name, const std::string &dest) {
    IsoImgInfo info;
    memset(&info, 0, sizeof info);
    std::string dir = volume_path + "/.systemfile/isodata/" + sandbox_mac() + "_" + stamp;
    make_dirs(dir + "/" + image_name);
    snprintf(info.profilePath, sizeof info.profilePath, "%s", dir.c_str());
    snprintf(info.isoImgName, sizeof info.isoImgName, "%s", image_name.c_str());
    snprintf(info.displayName, sizeof info.displayName, "%s(%s)", image_name.c_str(),
             stamp.substr(0, 8).c_str());
    info.profileId = LIB_Velto_Strtoull(stamp.c_str());
    std::string conf_path = dir + "/isoimgconf.xml";
    LIB_Creat_Iso_Image_Xml_File(conf_path.c_str());
    IsoImgConf conf;
    memset(&conf, 0, sizeof conf);
    IsoImgConf *pc = &conf;
    if (LIB_Get_Iso_image_Conf(&pc, &info) < 0) throw std::runtime_error("config " + dir);
    // The read returned a heap string for the path; it is released before the destination takes
    // its place.
    free(conf.pIsoImgFilePath);
    conf.pIsoImgFilePath = strdup(dest.c_str());
    snprintf(conf.isoImgName, sizeof conf.isoImgName, "%s", image_name.c_str());
    LIB_Get_Mount_Point_From_Path(dest.c_str(), conf.mntPoint, sizeof conf.mntPoint, 0);
    LIB_Xml_Edit_Node_Content(conf_path.c_str(), "/isoimginfo/isoimgiteminfo/item",
                              LIB_Write_Content_Iso_Image_Conf, &pc);
    // Frees whatever pointer the write left in the record, which may no longer be the strdup
    // above.
    free(conf.pIsoImgFilePath);
    return info;
}

// Reads to the end of the stream, starting over when a signal interrupts, and closes the
// descriptor for the caller.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Runs body in a forked child whose root is a fresh tmpfs, and returns its result, or -99 if the
// set-up failed. Changes body makes to memory stay in the child; only the result and the names in
// the new root come back.
int in_private_root(const std::function<int()> &body, std::vector<std::string> *root_entries) {
    int fds[2];
    if (pipe(fds) != 0) return -99;
    pid_t pid = fork();
    if (pid < 0) return -99;
    if (pid == 0) {
        close(fds[0]);
        const std::string root = "/tmp/private-root";
        auto bind = [&](const char *dir, unsigned long extra) {
            const std::string target = root + dir;
            mkdir(target.c_str(), 0755);
            // The kernel ignores flags such as read-only on the first bind call, so they take a
            // second mount call with MS_REMOUNT.
            return mount(dir, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                   (!extra || mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | extra,
                                    nullptr) == 0);
        };
        mkdir(root.c_str(), 0755);
        // A mount namespace of the child's own: its mounts go away with it.
        bool ok = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", root.c_str(), "tmpfs", 0, "size=2g") == 0 &&
                  bind("/usr", MS_RDONLY) && bind("/dev", 0) && bind("/mnt", 0) &&
                  bind("/proc", 0) && mkdir((root + "/tmp").c_str(), 01777) == 0;
        // The merged-/usr links of the host.
        for (const char *l : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
            char target[256];
            // readlink fails on a real directory, so just those names that are links on the host
            // are recreated. One byte is held back for the terminator.
            ssize_t n = readlink((std::string("/") + l).c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                ok = ok && symlink(target, (root + "/" + l).c_str()) == 0;
            }
        }
        int rc = -99;
        std::string entries;
        // chroot does not move the working directory, so without chdir the child would still stand
        // in the old tree.
        if (ok && chroot(root.c_str()) == 0 && chdir("/") == 0) {
            rc = body();
            for (const std::string &e : list_dir("/"))
                entries += e + "\n";
        }
        // What goes through the pipe is the result on the first line, then one root entry per
        // line.
        std::string out = std::to_string(rc) + "\n" + entries;
        if (write(fds[1], out.data(), out.size()) < 0) _exit(1);
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read below would wait for an end of file
    // that cannot come.
    close(fds[1]);
    const std::string out = read_all(fds[0]);
    // Waits only after reading: a child with more output than the pipe holds would block in write
    // and not exit.
    waitpid(pid, nullptr, 0);
    std::istringstream lines(out);
    std::string line;
    int rc = -99;
    if (std::getline(lines, line)) rc = atoi(line.c_str());
    if (root_entries) {
        root_entries->clear();
        while (std::getline(lines, line))
            root_entries->push_back(line);
    }
    return rc;
}

} // namespace testsupport
