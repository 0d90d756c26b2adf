// SPDX-License-Identifier: MIT
#include "saved_state.hpp"
#include "profile_files.hpp"
#include "tar_members.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace frontend {

namespace {

using isoprofile::files::files_of;

// Lists the archive: tar reads it to its end and says what it cannot read; then
// counts its members (tar writes a name with a newline escaped, on one line).
// The value is the escaped archive path.
constexpr const char kReadArchive[] = "tar -tf %s 2>&1 >/dev/null";
constexpr const char kCountMembers[] = "tar -tf %s 2>/dev/null | wc -l";

bool later(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// An entry below the folder dir_fd (a folder or a link, as the mirror makes
// them) changed after since; entries are looked at by name in their folder.
bool changed_below(int dir_fd, const struct timespec &since) {
    DIR *d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return true;
    }
    bool changed = false;
    while (struct dirent *e = changed ? nullptr : readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            later(st.st_mtim, since)) {
            changed = true;
        } else if (S_ISDIR(st.st_mode)) {
            const int sub =
                openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            changed = sub < 0 || changed_below(sub, since);
        }
    }
    closedir(d);
    return changed;
}

// The entry at path, or one below it, changed after since.
bool changed_after(const std::string &path, const struct timespec &since) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;
    if (later(st.st_mtim, since)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 || changed_below(fd, since);
}

} // namespace

bool selection_empty(const IsoImgInfo &info) {
    DIR *d = opendir(files_of(info).staging_tree().c_str());
    if (!d) return false;
    bool empty = true;
    while (struct dirent *e = empty ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
    closedir(d);
    return empty;
}

bool unsaved_changes(const IsoImgInfo &info) {
    struct timespec when;
    if (!saved_at(info, when)) return true;
    return changed_after(files_of(info).staging_tree(), when);
}

bool saved_at(const IsoImgInfo &info, struct timespec &when) {
    struct stat archive;
    if (stat(files_of(info).archive().c_str(), &archive) != 0) return false;
    when = archive.st_mtim;
    return true;
}

bool unsaved_changes(const IsoImgInfo &info, bool walk_found_changed, const struct timespec &when) {
    if (walk_found_changed) return true;
    struct stat root;
    return lstat(files_of(info).staging_tree().c_str(), &root) != 0 || later(root.st_mtim, when);
}

namespace {

// The lines a command formatted with the escaped path prints, and its status.
int run_on(const char *command, const std::string &path, std::vector<std::string> &lines) {
    char *escaped = shell_string_encode(path.c_str());
    if (!escaped) return -1;
    std::string cmd(strlen(command) + strlen(escaped) + 1, '\0');
    snprintf(&cmd[0], cmd.size(), command, escaped);
    free(escaped);
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        lines.push_back(l);
    }
    return pclose(p);
}

} // namespace

SavedArchive read_saved_archive(const IsoImgInfo &info) {
    SavedArchive out;
    const std::string archive = files_of(info).archive();
    if (access(archive.c_str(), F_OK) != 0) return out;
    out.exists = true;
    std::vector<std::string> said, count;
    if (run_on(kReadArchive, archive, said) != 0) {
        for (std::string l : said) {
            if (l.rfind("tar: ", 0) == 0) l.erase(0, 5);
            if (l.empty() || l.find("Exiting with failure status") != std::string::npos) continue;
            if (out.damage.size() < 400) out.damage += (out.damage.empty() ? "" : "; ") + l;
        }
        if (out.damage.empty()) out.damage = "tar cannot read it";
    }
    out.not_allowed = isoprofile::archive_members(archive, info.isoImgName).not_allowed;
    if (run_on(kCountMembers, archive, count) == 0 && !count.empty()) {
        const int members = atoi(count[0].c_str());
        out.entries = members > 0 ? members - 1 : 0; // the staging tree's root is a member
    }
    return out;
}

} // namespace frontend
