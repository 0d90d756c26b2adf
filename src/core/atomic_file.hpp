// SPDX-License-Identifier: MIT
// The library's one atomic writer. A file it replaces holds, after a crash or on
// a full volume, either its old content or the new one, whole: the new content
// is written beside it, synced, and renamed over it. The library relies on this
// for every configuration write, so it is built here on plain system calls and
// asks nothing of the support library's own saves.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>

namespace isoprofile {

// Replaces path with size bytes of data, with the given mode.
bool replace_file(const std::string &path, const void *data, size_t size, mode_t mode);

// Edits path through a private copy beside it: edit gets the copy's path and may
// rewrite it by any means. Only when it returns 0 or more is the copy synced and
// renamed over path; otherwise path is untouched. edit's result, or -1 when the
// copy or the rename fails.
int edit_beside(const std::string &path, const std::function<int(const char *copy)> &edit);

} // namespace isoprofile
