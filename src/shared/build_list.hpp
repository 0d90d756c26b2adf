// SPDX-License-Identifier: MIT
// A build's list: every file of the snapshot genisoimage reads, with the source it
// comes from and that source's identity when the launch took the snapshot. The
// launch writes it; the job's checksum pass and its check after genisoimage read
// it, and so do the front ends once the image is built (verify, status).
//
// One line a file:
//   <device> <inode> <size> <mtime seconds> <mtime nanoseconds>\t<path in the image>\t<source>
// Both names are escaped as sha256sum escapes them (a backslash as "\\", a
// newline as "\n"), and a tab as "\t", so that every name fits one line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace isoprofile {

// The words that end a progress line of the job's checksum pass, which it
// writes into the progress log as genisoimage writes its own.
inline constexpr char kChecksumPassWords[] = "(checksums)";

struct BuildListEntry {
    std::string path;   // in the image, "a/b"
    std::string source; // absolute
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_s = 0;
    long mtime_ns = 0;
};

inline std::string escape_list_name(const std::string &name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '\\' || c == '\n' || c == '\t') {
            out += '\\';
            c = c == '\n' ? 'n' : c == '\t' ? 't' : c;
        }
        out += c;
    }
    return out;
}

inline std::string unescape_list_name(const std::string &name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\' || i + 1 == name.size()) {
            out += name[i];
            continue;
        }
        const char c = name[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

inline BuildListEntry build_list_entry(const std::string &path, const std::string &source,
                                       const struct stat &st) {
    BuildListEntry e;
    e.path = path;
    e.source = source;
    e.device = static_cast<uint64_t>(st.st_dev);
    e.inode = static_cast<uint64_t>(st.st_ino);
    e.size = static_cast<uint64_t>(st.st_size);
    e.mtime_s = static_cast<int64_t>(st.st_mtim.tv_sec);
    e.mtime_ns = static_cast<long>(st.st_mtim.tv_nsec);
    return e;
}

inline std::string build_list_line(const BuildListEntry &e) {
    char head[128];
    snprintf(head, sizeof head, "%llu %llu %llu %lld %ld\t",
             static_cast<unsigned long long>(e.device), static_cast<unsigned long long>(e.inode),
             static_cast<unsigned long long>(e.size), static_cast<long long>(e.mtime_s),
             e.mtime_ns);
    return head + escape_list_name(e.path) + "\t" + escape_list_name(e.source) + "\n";
}

// One line without its newline; false when it is not a line of a build list.
inline bool parse_build_list_line(const std::string &line, BuildListEntry *e) {
    const size_t tab = line.find('\t');
    const size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    if (tab2 == std::string::npos || line.find('\t', tab2 + 1) != std::string::npos) return false;
    unsigned long long dev, ino, size;
    long long sec;
    long nsec;
    int used = 0;
    const std::string head = line.substr(0, tab);
    if (sscanf(head.c_str(), "%llu %llu %llu %lld %ld%n", &dev, &ino, &size, &sec, &nsec, &used) !=
            5 ||
        static_cast<size_t>(used) != head.size())
        return false;
    e->device = dev;
    e->inode = ino;
    e->size = size;
    e->mtime_s = sec;
    e->mtime_ns = nsec;
    e->path = unescape_list_name(line.substr(tab + 1, tab2 - tab - 1));
    e->source = unescape_list_name(line.substr(tab2 + 1));
    return !e->path.empty() && !e->source.empty() && e->source[0] == '/';
}

// The file is still the one the list names: the same file (device and inode),
// neither written since (size and modification time) nor anything but a file.
inline bool same_identity(const BuildListEntry &e, const struct stat &st) {
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == e.device &&
           static_cast<uint64_t>(st.st_ino) == e.inode &&
           static_cast<uint64_t>(st.st_size) == e.size &&
           static_cast<int64_t>(st.st_mtim.tv_sec) == e.mtime_s &&
           static_cast<long>(st.st_mtim.tv_nsec) == e.mtime_ns;
}

// A line of a checksum list as sha256sum writes it: a name holding a backslash or
// a newline gets a leading backslash, and those characters escaped.
inline std::string sums_line(const std::string &hex, const std::string &path) {
    if (path.find_first_of("\\\n") == std::string::npos) return hex + "  " + path + "\n";
    std::string name;
    for (char c : path)
        name += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return "\\" + hex + "  " + name + "\n";
}

} // namespace isoprofile
