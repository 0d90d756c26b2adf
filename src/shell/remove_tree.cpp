// SPDX-License-Identifier: MIT
#include "remove_tree.hpp"

#include "isoplatform.h"
#include "shell_escape.hpp"

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace isoprofile {

namespace {
constexpr const char kRemoveTree[] = "rm -rf -- %s";

// Removes everything in the folder dir_fd (closed here), reading its entries with
// getdents64 into a buffer on the stack: a refused launch removes its snapshot
// even when memory has run out.
void remove_contents(int dir_fd) {
    alignas(8) char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir_fd, buf, sizeof buf);
        if (n <= 0) break;
        bool removed = false;
        for (long at = 0; at < n;) {
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Entry *e = reinterpret_cast<const Entry *>(buf + at);
            at += e->reclen;
            if (!strcmp(e->name, ".") || !strcmp(e->name, "..")) continue;
            if (e->type == DT_DIR) {
                const int sub =
                    openat(dir_fd, e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) remove_contents(sub);
                removed = unlinkat(dir_fd, e->name, AT_REMOVEDIR) == 0 || removed;
            } else {
                removed = unlinkat(dir_fd, e->name, 0) == 0 || removed;
            }
        }
        // Entries removed while reading: read the folder again from its start.
        if (removed) lseek(dir_fd, 0, SEEK_SET);
    }
    close(dir_fd);
}

} // namespace

void remove_folder_now(const std::string &absolute_path) {
    if (absolute_path.empty() || absolute_path[0] != '/') return;
    const int fd = open(absolute_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) remove_contents(fd);
    rmdir(absolute_path.c_str());
}

int remove_tree(const std::string &absolute_path) {
    if (absolute_path.empty() || absolute_path[0] != '/') return -1;
    // The command's %s stands unquoted, so the path is escaped first. Null here means that memory
    // ran out, and then no command runs.
    HeapText path = escaped(absolute_path.c_str());
    if (!path) return -1;
    return LIB_Velto_System(kRemoveTree, path.get());
}

} // namespace isoprofile
