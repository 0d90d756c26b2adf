// SPDX-License-Identifier: MIT
// Paths as the user gives them: free space and absolute paths. The volume rule
// and what the configuration can hold are the library's (src/shared).
#pragma once

#include <cstdint>
#include <string>

namespace frontend {

// Free space of the file system holding path, in bytes.
uint64_t free_bytes(const std::string &path);
// The file system holding path is mounted read-only.
bool read_only(const std::string &path);
// Why a folder cannot be changed, when that can be seen: a read-only volume, no
// permission, no room or no entries left on its volume; empty otherwise.
std::string why_not_writable(const std::string &dir);
// Free space in KiB: the figure the library compares, unconverted, with sizes in kB.
uint64_t free_kib(const std::string &path);
// Writes text beside path and renames it over path, so that a reader sees the old
// text or the new one whole; throws Failure when the volume refuses.
void replace_text_file(const std::string &path, const std::string &text);
// An absolute path for a command-line path, resolved against the directory the
// tool was started in (the library's mirroring moves the process elsewhere).
std::string absolute(const std::string &path);
// The volume holding path is out of room or of file entries: a failed write
// there is the volume's being full (507 on the page, exit status 5 for the tool).
bool volume_full(const std::string &path);
// The folder dir and everything in it (with keep_dir, the folder stays, empty),
// a folder at a time by each of a few threads; nothing is followed.
void remove_tree(const std::string &dir, bool keep_dir = false);

} // namespace frontend
