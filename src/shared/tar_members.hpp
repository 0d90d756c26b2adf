// SPDX-License-Identifier: MIT
// What a staging tree's archive may hold, read from its tar headers before
// anything of it is extracted: folders and symbolic links below the staging
// tree's own folder, nothing else. An archive made by hand may hold a file, a
// hard link (to /etc/shadow), a device node, a "../" or an absolute name; tar
// would make some of them and refuse others with reasons about something else.
// Header-only: the library refuses such an archive, the front ends name the entry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace isoprofile {

struct ArchiveMembers {
    bool readable = false;   // the headers read to the archive's end
    std::string not_allowed; // the first entry that is not allowed ("" when none)
};

namespace tar_detail {

// A numeric header field: octal text, or base-256 when its first byte has the
// high bit set (GNU tar, for large values).
inline bool number(const unsigned char *field, size_t n, uint64_t &out) {
    out = 0;
    if (field[0] & 0x80) {
        if (field[0] != 0x80) return false; // negative, or too large for us
        for (size_t i = 1; i < n; ++i) {
            if (out >> 56) return false;
            out = (out << 8) | field[i];
        }
        return true;
    }
    size_t i = 0;
    while (i < n && field[i] == ' ')
        ++i;
    for (; i < n && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (out >> 60) return false;
        out = out * 8 + (field[i] - '0');
    }
    return true;
}

inline std::string text(const unsigned char *field, size_t n) {
    const char *p = reinterpret_cast<const char *>(field);
    return std::string(p, strnlen(p, n));
}

inline bool checksum_holds(const unsigned char *h) {
    uint64_t stored = 0;
    if (!number(h + 148, 8, stored)) return false;
    uint64_t sum = 0;
    for (size_t i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == stored;
}

// A name below root: root itself or root/..., with no empty, "." or ".." part.
inline bool below(std::string name, const std::string &root) {
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    if (name != root && name.compare(0, root.size() + 1, root + "/") != 0) return false;
    for (size_t at = 0; at <= name.size();) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// The value of key in a pax extended header's records ("LEN key=value\n").
inline bool pax_value(const std::string &records, const std::string &key, std::string &value) {
    for (size_t at = 0; at < records.size();) {
        const size_t space = records.find(' ', at);
        if (space == std::string::npos) return false;
        const unsigned long len = strtoul(records.c_str() + at, nullptr, 10);
        if (len == 0 || at + len > records.size()) return false;
        const std::string record = records.substr(space + 1, at + len - space - 2);
        if (record.compare(0, key.size() + 1, key + "=") == 0) {
            value = record.substr(key.size() + 1);
            return true;
        }
        at += len;
    }
    return false;
}

} // namespace tar_detail

// Reads the headers of the archive at path; root is the staging tree's folder
// name that every entry must lie in.
inline ArchiveMembers archive_members(const std::string &path, const std::string &root) {
    using namespace tar_detail;
    ArchiveMembers out;
    // Closed however the reading ends (a name may not fit in memory).
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path.c_str(), "rbe"), fclose);
    FILE *f = file.get();
    if (!f) return out;
    unsigned char h[512];
    std::string long_name, pax_path;
    bool have_long = false, have_pax = false;
    while (fread(h, 1, sizeof h, f) == sizeof h) {
        if (std::all_of(h, h + sizeof h, [](unsigned char c) { return c == 0; })) {
            out.readable = true;
            break;
        }
        uint64_t size = 0;
        if (!checksum_holds(h) || !number(h + 124, 12, size)) break;
        const char type = static_cast<char>(h[156]);
        // Metadata for the next entry: its long name or its pax records, kept
        // small (a staging tree's names fit in a few KiB).
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            if (size > (1u << 20)) break;
            std::string data(static_cast<size_t>(size), '\0');
            if (size && fread(&data[0], 1, data.size(), f) != data.size()) break;
            if (size % 512 && fseek(f, static_cast<long>(512 - size % 512), SEEK_CUR) != 0) break;
            if (type == 'L') {
                long_name = std::string(data.c_str());
                have_long = true;
            } else if (type == 'x') {
                have_pax = pax_value(data, "path", pax_path);
            }
            continue;
        }
        std::string name;
        if (have_pax) {
            name = pax_path;
        } else if (have_long) {
            name = long_name;
        } else {
            name = text(h, 100);
            // POSIX ustar keeps the start of a long name in its prefix field.
            if (!memcmp(h + 257, "ustar\0", 6) && h[345]) name = text(h + 345, 155) + "/" + name;
        }
        have_long = have_pax = false;
        if ((type != '5' && type != '2') || size != 0 || !below(name, root)) {
            out.not_allowed = name.empty() ? "(an entry without a name)" : name;
            out.readable = true;
            break;
        }
    }
    return out;
}

} // namespace isoprofile
