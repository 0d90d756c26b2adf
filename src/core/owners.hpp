// SPDX-License-Identifier: MIT
// Owners of heap texts and open directories, so that no path of the library leaks.
#pragma once

#include <cstdio>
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

// An open stream, closed on every way out.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

} // namespace isoprofile
