// SPDX-License-Identifier: MIT
#include "checksums.hpp"
#include "failure.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "sha256.hpp"
#include "words.hpp"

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

// realpath allocates its result when it gets no buffer, hence the free. A path that cannot be
// resolved comes back unchanged.
std::string canonical(const std::string &path) {
    char *r = realpath(path.c_str(), nullptr);
    const std::string out = r ? r : path;
    free(r);
    return out;
}

// holds_old_list_link compares this text with a link's target byte for byte, so the folder is
// resolved first: another spelling of the same folder would not match.
std::string list_target(const IsoImgInfo &info) {
    const auto f = files_of(info);
    return canonical(f.dir) + "/" + f.name + isoprofile::files::kChecksumListSuffix;
}

// The staging tree's files, "a/b" -> the link's path, below rel.
void walk_links(const std::string &tree, const std::string &rel,
                std::vector<std::pair<std::string, std::string>> *out) {
    const std::string here = rel.empty() ? tree : tree + "/" + rel;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(here.c_str()), closedir);
    if (!d) throw Failure{kFailed, "could not read " + here + ": " + strerror(errno)};
    while (dirent *e = readdir(d.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string r = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        struct stat st;
        // lstat makes a link to a folder an entry of its own instead of a folder to descend into.
        // An entry gone since readdir is passed over.
        if (lstat((tree + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            walk_links(tree, r, out);
        else
            out->emplace_back(r, tree + "/" + r);
    }
}

// Undoes the escapes of a list line: a backslash and n become a line feed, a backslash and another
// character become that character. A lone backslash at the end stays.
std::string unescape_name(const std::string &name) {
    std::string path;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) {
            path += name[i + 1] == 'n' ? '\n' : name[i + 1];
            ++i;
        } else {
            path += name[i];
        }
    }
    return path;
}

} // namespace

// The file's presence alone is the setting; its content is not read here.
bool checksums_setting(const IsoImgInfo &info) {
    return access(files_of(info).checksum_setting().c_str(), F_OK) == 0;
}

void set_checksums_setting(const IsoImgInfo &info, bool on) {
    const std::string path = files_of(info).checksum_setting();
    if (on) {
        replace_text_file(path, "sha256\n");
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        // A file that was not there already means "off", so ENOENT is no failure.
        throw Failure{kFailed, "could not change the setting " + path + ": " + strerror(errno)};
    }
}

void inherit_checksums_setting(const IsoImgInfo &from, const IsoImgInfo &to) {
    // "Off" is carried over too: a setting file that the target already has is removed.
    set_checksums_setting(to, checksums_setting(from));
}

// The checksum takes 64 characters, the separator 2, the name the rest. A leading backslash marks
// an escaped name and shifts all by one: the checksum then starts at 1, the separator at 65, the
// name at 67.
bool parse_sums_line(const std::string &line, std::string *hex, std::string *path) {
    size_t at = 0;
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) at = 1;
    if (line.size() < at + 66 || line.compare(at + 64, 2, "  ") != 0) {
        // sha256sum also reads " *" (binary mode): the same bytes.
        if (line.size() < at + 66 || line.compare(at + 64, 2, " *") != 0) return false;
    }
    *hex = line.substr(at, 64);
    // Upper-case digits are refused as well. The checksum has been stored by now, so the caller
    // must not use it after false.
    if (hex->find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    const std::string name = line.substr(at + 66);
    *path = escaped ? unescape_name(name) : name;
    return !path->empty();
}

namespace {

// The staging tree's root holds the link to the profile's list that earlier
// versions put there.
bool holds_old_list_link(const IsoImgInfo &info) {
    char target[4096];
    const std::string link = files_of(info).staging_tree() + "/" + kChecksumListName;
    // readlink adds no terminating zero, so the length comes from n; -1 (no such entry, or not a
    // link) gives false.
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    return n > 0 && std::string(target, static_cast<size_t>(n)) == list_target(info);
}

} // namespace

void drop_checksum_list(const IsoImgInfo &info) {
    if (holds_old_list_link(info))
        unlink((files_of(info).staging_tree() + "/" + kChecksumListName).c_str());
}

void refuse_list_name_taken(const IsoImgInfo &info) {
    struct stat st;
    const std::string there = files_of(info).staging_tree() + "/" + kChecksumListName;
    // lstat also sees a link whose target is gone. The old link to the profile's own list is let
    // through, since drop_checksum_list can take it out.
    if (lstat(there.c_str(), &st) == 0 && !holds_old_list_link(info))
        throw Failure{kFailed, std::string("the selection holds ") + kChecksumListName +
                                   " at its root, the name of the checksum list: rename it "
                                   "first (" +
                                   step(Step::Rename) + ")"};
}

void request_checksum_list(const IsoImgInfo &info) {
    // Checked first, so that a refusal leaves no request behind for the next build.
    refuse_list_name_taken(info);
    replace_text_file(files_of(info).checksum_once(), "sha256\n");
}

bool built_with_checksum_list(const IsoImgInfo &info) {
    struct stat st;
    const std::string list = files_of(info).built_tree() + "/" + kChecksumListName;
    // A symbolic link of that name does not count, only a regular file.
    return lstat(list.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

SumsCheck check_against_list(const CopyReader &copy, const SumsProgress &progress) {
    SumsCheck c;
    std::string text;
    // Without a readable list the result stays empty, and has_list tells that apart from a copy
    // without differences.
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
        // A file that fails halfway counts as missing, whatever was hashed of it before.
        if (!copy.read(l.first, [&](const char *p, size_t n) { h.update(p, n); }))
            c.missing.push_back(l.first);
        else if (h.hex() != l.second)
            c.differ.push_back(l.first);
        // Counts the list's entries, including missing ones and repeated lines; progress is told
        // in entries too.
        ++c.files;
        if (progress) progress(++i, listed.size());
    }
    // The list cannot hold its own checksum, so it is not reported as unlisted.
    for (const std::string &f : copy.files())
        if (f != kChecksumListName && !names.count(f)) c.unlisted.push_back(f);
    return c;
}

CopyReader folder_reader(const std::string &root) {
    CopyReader r;
    // The functions hold their own copy of root, so the reader can outlive the caller's string.
    auto read_one = [root](const std::string &rel,
                           const std::function<void(const char *, size_t)> &take) {
        const int fd = open((root + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        std::vector<char> buf(1 << 20);
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0)
            take(buf.data(), static_cast<size_t>(n));
        close(fd);
        // The loop ends with 0 at the end of the file and -1 on an error. In the latter case
        // pieces have been handed out already, so the caller must drop them.
        return n == 0;
    };
    r.read = read_one;
    // The text is appended to, so it should come in empty.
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
