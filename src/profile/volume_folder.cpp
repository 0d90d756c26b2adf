// SPDX-License-Identifier: MIT
#include "volume_folder.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace isoprofile {

int open_volume_folder(const std::string &path, dev_t *volume_dev) {
    std::string real_path = path;
    while (real_path.size() > 1 && real_path.back() == '/')
        real_path.pop_back();
    const std::string root = std::string(kVolumesRoot) + "/";
    if (real_path.compare(0, root.size(), root) != 0 || real_path.size() == root.size()) {
        errno = EXDEV;
        return -1;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // The first component opened by its absolute name ("/mnt", not "/" and then
    // "mnt": the same lookup, and one that qemu-arm's -L prefix leaves alone).
    const size_t first_end = real_path.find('/', 1);
    int fd = open(real_path.substr(0, first_end).c_str(), kFlags);
    struct stat volumes_st = {}, volume_st = {}, st;
    size_t start = first_end + 1, components = 1;
    while (fd >= 0 && start <= real_path.size()) {
        size_t end = real_path.find('/', start);
        if (end == std::string::npos) end = real_path.size();
        const std::string name = real_path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == "." || name == "..") {
            close(fd);
            errno = EXDEV;
            return -1;
        }
        const int next = openat(fd, name.c_str(), kFlags);
        const int saved = errno;
        close(fd);
        fd = next;
        if (fd < 0) {
            errno = saved;
            return -1;
        }
        ++components;
        if (fstat(fd, &st) != 0) break;
        // Components 2 and 3 are /mnt/HD and the volume, which must be a mount.
        if (components == 2) volumes_st = st;
        if (components == 3) volume_st = st;
        if (components >= 3 &&
            (volume_st.st_dev == volumes_st.st_dev || st.st_dev != volume_st.st_dev)) {
            close(fd);
            errno = EXDEV;
            return -1;
        }
    }
    if (fd >= 0 && volume_dev) *volume_dev = volume_st.st_dev;
    return fd;
}

} // namespace isoprofile
