// SPDX-License-Identifier: MIT
// Owners for heap texts and libxml2 objects, so that no path of the library leaks.
#pragma once

#include <cstdlib>
#include <dirent.h>
#include <memory>

namespace isoprofile {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// An open directory, closed on every way out (an exception included).
struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The escaped form of a text for one unquoted shell word; null for a null text
// or when memory runs out.
HeapText escaped(const char *text);

} // namespace isoprofile
