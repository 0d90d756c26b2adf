// SPDX-License-Identifier: MIT
// The checksum list an image carries at its root (SHA256SUMS, read by
// `sha256sum -c`), computed from the sources as they go into the image, and the
// check of a copy against the list inside it.
#pragma once

#include "isoprofile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace frontend {

inline constexpr char kChecksumListName[] = "SHA256SUMS";

// The profile's setting: every build carries the list. Kept as a file of the
// profile directory (see profile_files.hpp), so that it survives restarts, and
// copies and split parts take it over.
bool checksums_setting(const IsoImgInfo &info);
void set_checksums_setting(const IsoImgInfo &info, bool on);
// Makes the setting of to the same as from's (a copy, a split part).
void inherit_checksums_setting(const IsoImgInfo &from, const IsoImgInfo &to);

// One line as sha256sum writes it: a name with a backslash or a newline gets a
// leading backslash, and those characters escaped as \\ and \n.
std::string sums_line(const std::string &hex, const std::string &path);
// The checksum and the name of a line; false when it is not such a line.
bool parse_sums_line(const std::string &line, std::string *hex, std::string *path);

using SumsProgress = std::function<void(uint64_t done_bytes, uint64_t total_bytes)>;

// Hashes every file of the staging tree through its link and writes the list
// (and what each source was like when hashed), linked at the tree's root.
// Returns the number of files. Throws when a source cannot be read.
uint64_t write_checksum_list(const IsoImgInfo &info, const SumsProgress &progress);
// Takes the list's link out of the staging tree (a build without the list).
void drop_checksum_list(const IsoImgInfo &info);
// Whether the staging tree's root holds the profile's list.
bool holds_checksum_list(const IsoImgInfo &info);
// Selection paths of the sources changed since the list was written.
std::vector<std::string> changed_since_list(const IsoImgInfo &info);

// A copy checked against its list: the files whose checksum differs, the files
// listed but missing, and the files of the copy that are not listed.
struct SumsCheck {
    bool has_list = false;
    uint64_t files = 0;
    std::vector<std::string> differ, missing, unlisted, bad_lines;
};
// Where the copy's files come from: listed paths ("a/b") and a reader of each.
struct CopyReader {
    std::function<bool(const std::string &, std::string *)> read_list; // the root's list
    std::function<std::vector<std::string>()> files;                   // every file, "a/b"
    // Hands a file's bytes in pieces; false when it cannot be read.
    std::function<bool(const std::string &, const std::function<void(const char *, size_t)> &)>
        read;
};
SumsCheck check_against_list(const CopyReader &copy, const SumsProgress &progress);
// A mounted disc or any folder holding a copy of an image's files.
CopyReader folder_reader(const std::string &root);

} // namespace frontend
