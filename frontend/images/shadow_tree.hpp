// SPDX-License-Identifier: MIT
// The staging tree's names alone, for genisoimage to write every directory
// record (and to refuse a name) without a byte of data: its real folders as
// folders, everything else (links are never followed) as an empty file.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace frontend {

// Entry number i of the copy is an empty file modified at kFirstStamp + i
// seconds: every view records a file's time to the second (ISO 9660 and Joliet
// directory records, UDF file entries, Rock Ridge), so each entry can be told
// whose it is without a byte of data in the image.
constexpr long long kFirstStamp = 946684800; // 2000-01-01 00:00:00 UTC

// Copies the names below src into the folder dst (made already), leaving out the
// names in without wherever they are. paths: the entries' paths relative to src
// ("a/b"), by number; folders: those that are folders. False when a name could not
// be made (or src read).
bool shadow_tree(const std::string &src, const std::string &dst,
                 const std::set<std::string> &without, std::vector<std::string> &paths,
                 std::set<std::string> &folders);

} // namespace frontend
