// SPDX-License-Identifier: MIT
#include "atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace isoprofile {

namespace {

// Configuration files are small; a larger file is not one of them.
constexpr size_t kMaxCopySize = 4 << 20;

// A single write may take only part of the data, so the loop advances p by what was accepted. Size
// 0 succeeds without a write.
bool write_all(int fd, const char *p, size_t left) {
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        left -= static_cast<size_t>(w);
    }
    return true;
}

bool read_all(const std::string &path, std::string &out, mode_t &mode) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Keeps the set-id and sticky bits along with the permissions, so the replacement can carry
    // the same mode.
    mode = ok ? st.st_mode & 07777 : 0644;
    char buf[8192];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        // Checked after the append: exactly 4 MiB passes, one byte more fails the whole read.
        ok = out.size() <= kMaxCopySize;
    }
    close(fd);
    return ok;
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    // "/etc/a.conf" gives "/etc", "/a.conf" gives "/", and "a.conf" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// ".<name>.XXXXXX" beside path, created with the mode; the descriptor or -1.
int create_beside(const std::string &path, std::string &tmp, mode_t mode) {
    const size_t slash = path.find_last_of('/');
    tmp = path;
    // "/etc/a.conf" becomes "/etc/.a.conf.XXXXXX". Staying in the same folder lets rename replace
    // the target atomically.
    tmp.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    tmp += ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    // mkostemp creates the file as 0600; fchmod sets the mode without the umask.
    if (fd >= 0) fchmod(fd, mode);
    return fd;
}

// Opens by path because an edit may have put a new file under the copy's name.
bool sync_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// The rename itself reaches the disk with the folder's entry.
bool rename_into_place(const std::string &tmp, const std::string &path) {
    if (rename(tmp.c_str(), path.c_str()) != 0) return false;
    int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

} // namespace

bool replace_file(const std::string &path, const void *data, size_t size, mode_t mode) {
    std::string tmp;
    int fd = create_beside(path, tmp, mode);
    if (fd < 0) return false;
    bool ok = write_all(fd, static_cast<const char *>(data), size) && fsync(fd) == 0;
    // close stands first so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (ok && rename_into_place(tmp, path)) return true;
    unlink(tmp.c_str());
    return false;
}

int edit_beside(const std::string &path, const std::function<int(const char *copy)> &edit) {
    std::string content, tmp;
    mode_t mode = 0644;
    if (!read_all(path, content, mode)) return -1;
    int fd = create_beside(path, tmp, mode);
    if (fd < 0) return -1;
    // Not synced here, since edit may still change the copy; sync_file does it afterwards.
    bool ok = write_all(fd, content.data(), content.size());
    ok = close(fd) == 0 && ok;
    int rc = -1;
    try {
        if (ok) rc = edit(tmp.c_str());
    } catch (...) {
        unlink(tmp.c_str());
        throw;
    }
    // A failed sync stops the rename, and either failure turns edit's result into -1.
    if (rc >= 0 && !(sync_file(tmp) && rename_into_place(tmp, path))) rc = -1;
    // A negative result from edit reaches the caller unchanged, after the copy is removed.
    if (rc < 0) unlink(tmp.c_str());
    return rc;
}

} // namespace isoprofile
