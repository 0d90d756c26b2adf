// SPDX-License-Identifier: MIT
#include "name_index.hpp"
#include "catalogue_rules.hpp"

#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace frontend {
namespace {

// "<volume>/.systemfile/isoprofile-names":
//   isoprofile-names 1 <mac> <dev> <ino> <mtime s> <ns> <ctime s> <ns>   the folder when read
//   L<entry>\t<image name, escaped>                                     a profile of the list
//   U<entry>                                                            one to read again
constexpr char kIndexName[] = "isoprofile-names";
constexpr char kMagic[] = "isoprofile-names 1 ";
// An index larger than this is not one of ours.
constexpr off_t kLargest = 64 << 20;

std::string index_path(const std::string &folder) {
    return folder.substr(0, folder.rfind('/') + 1) + kIndexName;
}

std::string header(const std::string &mac, const struct stat &st) {
    return kMagic + mac + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_mtim.tv_sec) + " " + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_ctim.tv_sec) + " " + std::to_string(st.st_ctim.tv_nsec) + "\n";
}

std::string escaped(const char *name) {
    std::string out;
    for (const char *c = name; *c; ++c) {
        if (*c == '\\' || *c == '\t' || *c == '\n') out += '\\';
        out += *c == '\t' ? 't' : *c == '\n' ? 'n' : *c;
    }
    return out;
}

bool read_index(const std::string &path, std::string *text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < kLargest;
    if (ok) {
        text->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text->size()) {
            const ssize_t n = read(fd, &(*text)[got], text->size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == text->size();
    }
    close(fd);
    return ok;
}

// Parts of the index that a process killed while writing left, a minute old.
void sweep_parts(const std::string &dir) {
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    const std::string prefix = std::string(kIndexName) + ".";
    const time_t old = time(nullptr) - 60;
    while (struct dirent *e = d ? readdir(d.get()) : nullptr) {
        const std::string name = e->d_name;
        struct stat st;
        if (name.compare(0, prefix.size(), prefix) == 0 && name.size() > prefix.size() + 4 &&
            name.compare(name.size() - 4, 4, ".new") == 0 &&
            fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < old)
            unlinkat(dirfd(d.get()), e->d_name, 0);
    }
}

// Writes the index beside path, then renames it over it; a failure (a read-only
// volume, an ordinary user) leaves the next lookup to read the folder again.
void write_index(const std::string &path, const std::string &text) {
    sweep_parts(path.substr(0, path.rfind('/')));
    const std::string part = path + "." + std::to_string(getpid()) + ".new";
    unlink(part.c_str()); // a part of an ended process of the same number
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    if (!ok || rename(part.c_str(), path.c_str()) != 0) unlink(part.c_str());
}

bool same_times(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The index as the folder and its configurations give it now. Written only for
// a folder unchanged while it was read and last changed in an earlier second
// than the read began: file times come from the coarse clock, cut to whole
// seconds on some file systems, and a change within the same tick or second as
// an earlier one would leave the times the index records.
std::string index_afresh(const std::string &folder, const std::string &mac) {
    struct timespec tick;
    struct stat before, after;
    if (clock_gettime(CLOCK_REALTIME_COARSE, &tick) != 0 || stat(folder.c_str(), &before) != 0)
        return "";
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return "";
    std::string text = header(mac, before);
    IsoImgInfo rec;
    while (struct dirent *e = readdir(dir.get())) {
        if (!isoprofile::parse_profile_dir_name(e->d_name, mac.c_str()).ours) continue;
        memset(&rec, 0, sizeof rec);
        isoprofile::ConfigRead cfg;
        if (isoprofile::read_candidate(folder.c_str(), e->d_name, e->d_type, rec, cfg))
            text += "L" + std::string(e->d_name) + "\t" + escaped(rec.isoImgName) + "\n";
        else
            text += "U" + std::string(e->d_name) + "\n";
    }
    dir.reset();
    if (stat(folder.c_str(), &after) == 0 && same_times(before, after) &&
        before.st_mtim.tv_sec < tick.tv_sec && before.st_ctim.tv_sec < tick.tv_sec)
        write_index(index_path(folder), text);
    return text;
}

} // namespace

std::string_view stamp_number(std::string_view entry) {
    size_t at = isoprofile::kMacLength + 1, end = at;
    while (end < entry.size() && entry[end] >= '0' && entry[end] <= '9')
        ++end;
    while (at + 1 < end && entry[at] == '0')
        ++at;
    return at < end ? entry.substr(at, end - at) : std::string_view("0");
}

void for_each_indexed(const std::string &folder, const std::string &mac,
                      const std::function<void(const IndexedEntry &)> &take) {
    std::string text;
    struct stat st;
    const bool holds = !mac.empty() && read_index(index_path(folder), &text) &&
                       stat(folder.c_str(), &st) == 0 &&
                       text.compare(0, text.find('\n') + 1, header(mac, st)) == 0;
    if (!holds) text = mac.empty() ? "" : index_afresh(folder, mac);
    const std::string_view all(text);
    for (size_t at = all.find('\n'); at != std::string_view::npos && at + 1 < all.size();) {
        const size_t end = all.find('\n', at + 1);
        if (end == std::string_view::npos) break;
        const std::string_view line = all.substr(at + 1, end - at - 1);
        at = end;
        if (line.empty()) continue;
        const size_t tab = line.find('\t');
        IndexedEntry e{};
        e.listed = line[0] == 'L' && tab != std::string_view::npos;
        e.entry = line.substr(1, e.listed ? tab - 1 : std::string_view::npos);
        if (e.listed) e.name = line.substr(tab + 1);
        // Only a single name of ours: an index is no way out of the folder.
        if (e.entry.find('/') != std::string_view::npos ||
            e.entry.find('\0') != std::string_view::npos ||
            e.entry.substr(0, isoprofile::kMacLength) !=
                std::string_view(mac).substr(0, isoprofile::kMacLength))
            continue;
        take(e);
    }
}

} // namespace frontend
