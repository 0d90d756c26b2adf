// SPDX-License-Identifier: MIT
#include "checksums.hpp"
#include "failure.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "sha256.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace frontend {
namespace {

using isoprofile::files::files_of;

// Resolves links and relative parts so that one directory gives the same text each time, which the
// comparison in holds_checksum_list depends on. realpath allocates its result, hence the free;
// when it fails, the path is used as given.
std::string canonical(const std::string &path) {
    char *r = realpath(path.c_str(), nullptr);
    const std::string out = r ? r : path;
    free(r);
    return out;
}

// The text stored in the list's symbolic link and compared again later. Only the directory is
// resolved, so this works before the list itself has been written.
std::string list_target(const IsoImgInfo &info) {
    const auto f = files_of(info);
    return canonical(f.dir) + "/" + f.name + isoprofile::files::kChecksumListSuffix;
}

// The staging tree's files, "a/b" -> the link's path, below rel.
void walk_links(const std::string &tree, const std::string &rel,
                std::vector<std::pair<std::string, std::string>> *out) {
    const std::string here = rel.empty() ? tree : tree + "/" + rel;
    // Each level keeps its directory open while it recurses, so a walk holds one descriptor per
    // level of depth. The unique_ptr also closes it when a Failure from a deeper level passes
    // through.
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(here.c_str()), closedir);
    if (!d) throw Failure{kFailed, "could not read " + here + ": " + strerror(errno)};
    while (dirent *e = readdir(d.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string r = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so a link to a directory is handed out as a file and not
        // entered; the walk cannot leave the tree or go round in a loop. An entry gone since
        // readdir is passed over.
        if (lstat((tree + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            walk_links(tree, r, out);
        else
            out->emplace_back(r, tree + "/" + r);
    }
}

long long ns(const struct timespec &t) {
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Two equal strings are taken to mean an unchanged file. The change time shows a rewrite whose
// modification time was set back, and the inode number shows a file put in another's place. The
// string holds no tab, so the first tab of a line in the sources file ends it.
std::string state_of(const struct stat &st) {
    return std::to_string(st.st_size) + " " + std::to_string(ns(st.st_mtim)) + " " +
           std::to_string(ns(st.st_ctim)) + " " + std::to_string(st.st_ino);
}

// The files of the list (the list's own link left out), in byte order.
std::vector<std::pair<std::string, std::string>> listed_files(const IsoImgInfo &info) {
    std::vector<std::pair<std::string, std::string>> files;
    walk_links(files_of(info).staging_tree(), "", &files);
    // The whole path is compared, so only the entry at the root is left out: a file "a/SHA256SUMS"
    // is still hashed and listed.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const auto &f) { return f.first == kChecksumListName; }),
                files.end());
    std::sort(files.begin(), files.end());
    return files;
}

// Backslash and newline as sha256sum escapes them.
std::string escape_name(const std::string &path) {
    std::string name;
    for (char c : path)
        name += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return name;
}

std::string unescape_name(const std::string &name) {
    std::string path;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) {
            path += name[i + 1] == 'n' ? '\n' : name[i + 1];
            // Steps over the character just used. Two backslashes and an n thus give one backslash
            // and a plain n, not a backslash and a newline.
            ++i;
        } else {
            path += name[i];
        }
    }
    return path;
}

} // namespace

bool checksums_setting(const IsoImgInfo &info) {
    // The file's existence is the setting; its content is not looked at.
    return access(files_of(info).checksum_setting().c_str(), F_OK) == 0;
}

void set_checksums_setting(const IsoImgInfo &info, bool on) {
    const std::string path = files_of(info).checksum_setting();
    if (on) {
        replace_text_file(path, "sha256\n");
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw Failure{kFailed, "could not change the setting " + path + ": " + strerror(errno)};
    }
}

// An absent setting is carried over as well: if from has none, the one in to is removed.
void inherit_checksums_setting(const IsoImgInfo &from, const IsoImgInfo &to) {
    set_checksums_setting(to, checksums_setting(from));
}

std::string sums_line(const std::string &hex, const std::string &path) {
    // An unescaped newline would split the entry in two, and its first half would read as a valid
    // line for a different file.
    if (path.find_first_of("\\\n") == std::string::npos) return hex + "  " + path + "\n";
    return "\\" + hex + "  " + escape_name(path) + "\n";
}

// The shortest prefix is 64 digits and two separators, 66 characters, or 67 with the leading
// backslash. Capital hex digits and an empty name are refused. hex and path may already have been
// written to when the result is false.
bool parse_sums_line(const std::string &line, std::string *hex, std::string *path) {
    size_t at = 0;
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) at = 1;
    if (line.size() < at + 66 || line.compare(at + 64, 2, "  ") != 0) {
        // sha256sum also reads " *" (binary mode): the same bytes.
        if (line.size() < at + 66 || line.compare(at + 64, 2, " *") != 0) return false;
    }
    *hex = line.substr(at, 64);
    if (hex->find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    const std::string name = line.substr(at + 66);
    *path = escaped ? unescape_name(name) : name;
    return !path->empty();
}

bool holds_checksum_list(const IsoImgInfo &info) {
    char target[4096];
    const std::string link = files_of(info).staging_tree() + "/" + kChecksumListName;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the string is built from the returned length. It gives
    // -1 for a missing entry or an ordinary file, which both mean that the list is not there.
    return n > 0 && std::string(target, n) == list_target(info);
}

void drop_checksum_list(const IsoImgInfo &info) {
    // A selected file that happens to have the list's name is not the profile's link and stays in
    // the tree.
    if (holds_checksum_list(info))
        unlink((files_of(info).staging_tree() + "/" + kChecksumListName).c_str());
}

uint64_t write_checksum_list(const IsoImgInfo &info, const SumsProgress &progress) {
    const std::string tree = files_of(info).staging_tree();
    const std::string link = tree + "/" + kChecksumListName;
    struct stat st;
    if (lstat(link.c_str(), &st) == 0 && !holds_checksum_list(info))
        throw Failure{kFailed, std::string("the selection holds ") + kChecksumListName +
                                   " at its root, the name of the checksum list: rename it "
                                   "first (isoprofile rename)"};
    const auto files = listed_files(info);
    uint64_t total = 0, done = 0;
    // This pass only sizes the progress figure. A file that cannot be examined is skipped here and
    // stops the work when it is opened below; one that grows in between can take done past total.
    for (const auto &f : files)
        if (stat(f.second.c_str(), &st) == 0) total += st.st_size;
    std::string list, sources;
    std::vector<char> buf(1 << 20);
    for (const auto &f : files) {
        const int fd = open(f.second.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat before, after;
        // Both states are taken from the open descriptor, so they describe the file whose bytes
        // are hashed, whatever happens to its name meanwhile.
        if (fd < 0 || fstat(fd, &before) != 0) {
            if (fd >= 0) close(fd);
            throw Failure{kMissing,
                          "cannot read " + f.first + " for its checksum: " + strerror(errno)};
        }
        Sha256 h;
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) {
            h.update(buf.data(), static_cast<size_t>(n));
            done += n;
            if (progress) progress(done, total);
        }
        // Kept at once, because fstat and close may overwrite errno before the read error is
        // reported.
        const int err = errno;
        const bool same = fstat(fd, &after) == 0 && state_of(before) == state_of(after);
        close(fd);
        if (n < 0)
            throw Failure{kMissing,
                          "cannot read " + f.first + " for its checksum: " + strerror(err)};
        if (!same)
            throw Failure{kFailed, f.first + " changed while its checksum was computed: "
                                             "build again when it is no longer written to"};
        list += sums_line(h.hex(), f.first);
        // The state goes in beside the name so that changed_since_list can compare it later
        // without hashing again. The name is escaped to keep one entry on one line.
        sources += state_of(after) + "\t" + escape_name(f.first) + "\n";
    }
    const auto paths = files_of(info);
    replace_text_file(paths.checksum_sources(), sources);
    replace_text_file(paths.checksum_list(), list);
    // The link comes last, so a link made here leads to a list already written. One left by an
    // earlier build holds the same path and is kept.
    if (!holds_checksum_list(info) && symlink(list_target(info).c_str(), link.c_str()) != 0)
        throw Failure{kFailed,
                      "could not link the checksum list into " + tree + ": " + strerror(errno)};
    return files.size();
}

std::vector<std::string> changed_since_list(const IsoImgInfo &info) {
    std::vector<std::string> changed;
    std::ifstream in(files_of(info).checksum_sources());
    std::map<std::string, std::string> was;
    std::string line;
    while (std::getline(in, line)) {
        // "<size> <mtime> <ctime> <inode>\t<name escaped as in the list>"
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string path = unescape_name(line.substr(tab + 1));
        const size_t at = tab;
        was[path] = line.substr(0, at);
    }
    for (const auto &f : listed_files(info)) {
        struct stat st;
        auto w = was.find(f.first);
        // A file added since, one that can no longer be reached through its link and one in a
        // different state all count as changed. Without a readable sources file the map is empty
        // and every file is reported.
        if (w == was.end() || stat(f.second.c_str(), &st) != 0 || state_of(st) != w->second)
            changed.push_back(f.first);
    }
    return changed;
}

// Reads the whole list first, then hashes the copy's files in the list's order. A copy without a
// list returns at once with has_list false, and its files are not looked at.
SumsCheck check_against_list(const CopyReader &copy, const SumsProgress &progress) {
    SumsCheck c;
    std::string text;
    if (!copy.read_list(kChecksumListName, &text)) return c;
    c.has_list = true;
    std::vector<std::pair<std::string, std::string>> listed; // path, checksum
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::string hex, path;
        if (parse_sums_line(line, &hex, &path))
            listed.emplace_back(path, hex);
        else if (!line.empty())
            c.bad_lines.push_back(line);
    }
    std::set<std::string> names;
    uint64_t i = 0;
    for (const auto &l : listed) {
        names.insert(l.first);
        Sha256 h;
        // A read that fails halfway also lands in missing; the partly fed hash is dropped and not
        // compared.
        if (!copy.read(l.first, [&](const char *p, size_t n) { h.update(p, n); }))
            c.missing.push_back(l.first);
        else if (h.hex() != l.second)
            c.differ.push_back(l.first);
        ++c.files;
        // Progress counts list entries here, not bytes. Missing files are counted too, so it ends
        // at the full number.
        if (progress) progress(++i, listed.size());
    }
    for (const std::string &f : copy.files())
        if (f != kChecksumListName && !names.count(f)) c.unlisted.push_back(f);
    return c;
}

CopyReader folder_reader(const std::string &root) {
    CopyReader r;
    // root is captured by value, so the reader stays usable after the caller's string is gone.
    auto read_one = [root](const std::string &rel,
                           const std::function<void(const char *, size_t)> &take) {
        const int fd = open((root + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::vector<char> buf(1 << 20);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            take(buf.data(), static_cast<size_t>(n));
        close(fd);
        // Zero is the end of the file and a negative count is an error. By then take may have
        // received some pieces, so a caller must discard them when the result is false.
        return n == 0;
    };
    r.read = read_one;
    r.read_list = [read_one](const std::string &name, std::string *text) {
        return read_one(name, [text](const char *p, size_t n) { text->append(p, n); });
    };
    r.files = [root] {
        std::vector<std::pair<std::string, std::string>> all;
        walk_links(root, "", &all);
        std::vector<std::string> out;
        for (const auto &f : all)
            out.push_back(f.first);
        return out;
    };
    return r;
}

} // namespace frontend
