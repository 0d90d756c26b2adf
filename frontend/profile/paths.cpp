// SPDX-License-Identifier: MIT
#include "paths.hpp"
#include "failure.hpp"
#include "in_threads.hpp"
#include "volumes.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace frontend {

// Answers questions about the volume behind a path, makes relative paths absolute, replaces a text
// file and deletes a tree. The statvfs queries do not report their own failure: free_bytes then
// gives 0, read_only and volume_full give false. Failure is thrown by replace_text_file alone;
// remove_tree returns nothing, so a caller who needs to know must look.
uint64_t free_bytes(const std::string &path) {
    struct statvfs v;
    if (statvfs(path.c_str(), &v) != 0) return 0;
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

bool read_only(const std::string &path) {
    struct statvfs v;
    return statvfs(path.c_str(), &v) == 0 && (v.f_flag & ST_RDONLY) != 0;
}

std::string why_not_writable(const std::string &dir) {
    // Asked before access, which fails on a read-only volume too and would put the blame on
    // permissions.
    if (read_only(dir)) return "the volume " + isoprofile::volume_of(dir) + " is read-only";
    if (access(dir.c_str(), W_OK) != 0) return "no permission to change " + dir;
    struct statvfs v;
    if (statvfs(dir.c_str(), &v) == 0 && (v.f_bavail == 0 || v.f_favail == 0))
        return "no space left on " + isoprofile::volume_of(dir);
    return "";
}

uint64_t free_kib(const std::string &path) {
    return free_bytes(path) / 1024;
}

namespace {
const std::string &start_dir() {
    // Taken at the first call and kept, so a relative path must be resolved once before the
    // process changes directory.
    static const std::string dir = [] {
        char buf[4096];
        return std::string(getcwd(buf, sizeof buf) ? buf : "/");
    }();
    return dir;
}
} // namespace

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    return start_dir() + (start_dir() == "/" ? "" : "/") + path;
}

void replace_text_file(const std::string &path, const std::string &text) {
    const std::string tmp = path + ".new";
    FILE *f = fopen(tmp.c_str(), "w");
    bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose writes out what is still buffered, so its result counts as well; it stands before ok
    // so that the file is closed after a short write too.
    if (f) ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw Failure{kFailed, "could not write " + path + " (the volume is full or not writable)"};
    }
}

bool volume_full(const std::string &path) {
    struct statvfs v;
    // A file system that reports no total of file entries (f_files is 0) is judged by its blocks
    // alone.
    return statvfs(path.c_str(), &v) == 0 && !(v.f_flag & ST_RDONLY) &&
           (v.f_bavail == 0 || (v.f_files != 0 && v.f_favail == 0));
}

void remove_tree(const std::string &dir, bool keep_dir) {
    // First every file, then the folders from the deepest up. Folders waiting
    // their turn are held by path, not open.
    const int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return;
    const unsigned helpers = isoprofile::helper_threads(3);
    // Each worker's folders found: (depth, path).
    std::vector<std::vector<std::pair<size_t, std::string>>> found(helpers + 1);
    isoprofile::FolderPool<std::string> pool({"."});
    pool.run(helpers, [&](unsigned worker, std::string &rel, std::vector<std::string> &below,
                          size_t) {
        const int fd = openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!d && fd >= 0) close(fd);
        while (dirent *e = d ? readdir(d) : nullptr) {
            const char *n = e->d_name;
            if (!strcmp(n, ".") || !strcmp(n, "..")) continue;
            // A folder, or an entry that unlinkat refuses, as when d_type is unknown, goes on to
            // be tried as a folder.
            if (e->d_type != DT_DIR && unlinkat(dirfd(d), n, 0) == 0) continue;
            below.push_back(rel + "/" + n);
            // The depth is the slashes in rel plus one: "./a/b", found in "./a", gets 2. Each
            // worker appends to its own list, so no lock is needed.
            found[worker].push_back({std::count(rel.begin(), rel.end(), '/') + 1u, below.back()});
        }
        if (d) closedir(d);
        return true; // what cannot be removed is swept by its name
    });
    std::vector<std::pair<size_t, std::string>> folders;
    for (auto &f : found)
        folders.insert(folders.end(), f.begin(), f.end());
    // A folder must be empty to be removed, so greater depths go first.
    std::sort(folders.begin(), folders.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &f : folders)
        unlinkat(root, f.second.c_str(), AT_REMOVEDIR);
    close(root);
    if (!keep_dir) rmdir(dir.c_str());
}

} // namespace frontend
