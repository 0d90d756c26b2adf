// SPDX-License-Identifier: MIT
#include "paths.hpp"
#include "failure.hpp"
#include "volumes.hpp"

#include <cstdio>
#include <sys/statvfs.h>
#include <unistd.h>

namespace frontend {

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
    if (f) ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        throw Failure{kFailed, "could not write " + path + " (the volume is full or not writable)"};
    }
}

bool volume_full(const std::string &path) {
    struct statvfs v;
    return statvfs(path.c_str(), &v) == 0 && !(v.f_flag & ST_RDONLY) &&
           (v.f_bavail == 0 || (v.f_files != 0 && v.f_favail == 0));
}

} // namespace frontend
