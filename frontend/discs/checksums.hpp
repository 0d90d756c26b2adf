// SPDX-License-Identifier: MIT
// The checksum list an image carries at its root (SHA256SUMS, read by
// `sha256sum -c`): the profile's setting and a request for one build (the build's
// job computes the list from its snapshot), and the check of a copy against the
// list inside it.
#pragma once

#include "build_list.hpp"
#include "isoprofile.h"
#include "profile_files.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace frontend {

using isoprofile::files::kChecksumListName;

// The profile's setting: every build carries the list. Kept as a file of the
// profile directory (see profile_files.hpp), so that it survives restarts, and
// copies and split parts take it over.
bool checksums_setting(const IsoImgInfo &info);
void set_checksums_setting(const IsoImgInfo &info, bool on);
// Makes the setting of to the same as from's (a copy, a split part).
void inherit_checksums_setting(const IsoImgInfo &from, const IsoImgInfo &to);

using isoprofile::sums_line;
// The checksum and the name of a line; false when it is not such a line.
bool parse_sums_line(const std::string &line, std::string *hex, std::string *path);

using SumsProgress = std::function<void(uint64_t done_bytes, uint64_t total_bytes)>;

// Asks that the next build carry the list (build --checksums): its launch takes
// the request up, whatever its outcome. Throws when the selection holds an entry
// of the list's name at its root.
void request_checksum_list(const IsoImgInfo &info);
// Refuses a selection whose root holds an entry of the list's name.
void refuse_list_name_taken(const IsoImgInfo &info);
// Takes out of the staging tree the link to the list that builds of earlier
// versions put there (the list now goes into the build's snapshot only).
void drop_checksum_list(const IsoImgInfo &info);
// The last built image's list, as its build wrote it: whether there is one.
bool built_with_checksum_list(const IsoImgInfo &info);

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
