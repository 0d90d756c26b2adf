// SPDX-License-Identifier: MIT
// libisofs loaded when an image is first read, not at every start of the tool
// and of the web back end: most commands read no image, and libisofs with its
// own libraries (libjte, libacl, libbz2) is a good part of what the dynamic
// loader maps and binds at each start.
//
// Each function the image readers call is defined here with libisofs's own
// declaration (a different signature does not compile) and calls the library's
// function found by name. A reader that calls a function not listed here does
// not link: add it with ON_DEMAND, return type, name, parameters and arguments.
// libisofs.h needs the fixed-width types and struct stat declared first.
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

#include <libisofs.h>

#include "isofs_on_demand.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

// The soname of the libisofs 1.x interface that libisofs.h declares.
constexpr char kLibrary[] = "libisofs.so.6";

// The tests name a library that is not installed, to see a machine without
// libisofs; only another soname of libisofs, looked up where the loader looks
// for installed libraries.
const char *library_name() {
    const char *name = getenv("ISOPROFILE_TEST_LIBISOFS");
    return name && strncmp(name, "libisofs", 8) == 0 && !strchr(name, '/') ? name : kLibrary;
}

std::string g_load_failure;

void *library() {
    static void *const handle = [] {
        void *h = dlopen(library_name(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char *why = dlerror();
            g_load_failure = why ? why : library_name();
        }
        return h;
    }();
    return handle;
}

// The library's function of that name. iso_init is always called first and
// reports a library that cannot be loaded; a function missing from a library
// that loaded is a broken installation, as an unresolved symbol at start-up was.
void *function(const char *name) {
    void *const f = library() ? dlsym(library(), name) : nullptr;
    if (!f) {
        const char *why = dlerror();
        fprintf(stderr, "isoprofile: %s: %s\n", library_name(), why ? why : name);
        abort();
    }
    return f;
}

} // namespace

std::string frontend::isofs_load_failure() {
    return library() ? std::string() : g_load_failure;
}

#define ON_DEMAND(type, name, params, args)                                                        \
    extern "C" type name params {                                                                  \
        static const auto real = reinterpret_cast<decltype(&name)>(function(#name));               \
        return real args;                                                                          \
    }

extern "C" int iso_init() {
    if (!library()) return static_cast<int>(ISO_FATAL_ERROR);
    static const auto real = reinterpret_cast<decltype(&iso_init)>(function("iso_init"));
    return real();
}

extern "C" void iso_finish() {
    if (!library()) return;
    static const auto real = reinterpret_cast<decltype(&iso_finish)>(function("iso_finish"));
    real();
}

ON_DEMAND(int, iso_data_source_new_from_file, (const char *path, IsoDataSource **src), (path, src))
ON_DEMAND(void, iso_data_source_unref, (IsoDataSource * src), (src))
ON_DEMAND(int, iso_dir_get_children, (const IsoDir *dir, IsoDirIter **iter), (dir, iter))
ON_DEMAND(void, iso_dir_iter_free, (IsoDirIter * iter), (iter))
ON_DEMAND(int, iso_dir_iter_next, (IsoDirIter * iter, IsoNode **node), (iter, node))
ON_DEMAND(off_t, iso_file_get_size, (IsoFile * file), (file))
ON_DEMAND(IsoStream *, iso_file_get_stream, (IsoFile * file), (file))
ON_DEMAND(int, iso_file_source_close, (IsoFileSource * src), (src))
ON_DEMAND(char *, iso_file_source_get_name, (IsoFileSource * src), (src))
ON_DEMAND(int, iso_file_source_lstat, (IsoFileSource * src, struct stat *info), (src, info))
ON_DEMAND(int, iso_file_source_open, (IsoFileSource * src), (src))
ON_DEMAND(int, iso_file_source_read, (IsoFileSource * src, void *buf, size_t count),
          (src, buf, count))
ON_DEMAND(int, iso_file_source_readdir, (IsoFileSource * src, IsoFileSource **child), (src, child))
ON_DEMAND(void, iso_file_source_unref, (IsoFileSource * src), (src))
ON_DEMAND(void, iso_filesystem_unref, (IsoFilesystem * fs), (fs))
ON_DEMAND(int, iso_image_filesystem_new,
          (IsoDataSource * src, IsoReadOpts *opts, int msgid, IsoImageFilesystem **fs),
          (src, opts, msgid, fs))
ON_DEMAND(IsoDir *, iso_image_get_root, (const IsoImage *image), (image))
ON_DEMAND(int, iso_image_import,
          (IsoImage * image, IsoDataSource *src, IsoReadOpts *opts,
           IsoReadImageFeatures **features),
          (image, src, opts, features))
ON_DEMAND(int, iso_image_new, (const char *name, IsoImage **image), (name, image))
ON_DEMAND(void, iso_image_unref, (IsoImage * image), (image))
ON_DEMAND(const char *, iso_node_get_name, (const IsoNode *node), (node))
ON_DEMAND(enum IsoNodeType, iso_node_get_type, (IsoNode * node), (node))
ON_DEMAND(void, iso_read_image_features_destroy, (IsoReadImageFeatures * f), (f))
ON_DEMAND(int, iso_read_image_features_has_joliet, (IsoReadImageFeatures * f), (f))
ON_DEMAND(int, iso_read_image_features_has_rockridge, (IsoReadImageFeatures * f), (f))
ON_DEMAND(void, iso_read_opts_free, (IsoReadOpts * opts), (opts))
ON_DEMAND(int, iso_read_opts_new, (IsoReadOpts * *opts, int profile), (opts, profile))
ON_DEMAND(int, iso_read_opts_set_ecma119_map, (IsoReadOpts * opts, int ecma119_map),
          (opts, ecma119_map))
ON_DEMAND(int, iso_read_opts_set_no_iso1999, (IsoReadOpts * opts, int noiso1999), (opts, noiso1999))
ON_DEMAND(int, iso_read_opts_set_no_joliet, (IsoReadOpts * opts, int nojoliet), (opts, nojoliet))
ON_DEMAND(int, iso_read_opts_set_no_rockridge, (IsoReadOpts * opts, int norr), (opts, norr))
ON_DEMAND(int, iso_read_opts_set_preferjoliet, (IsoReadOpts * opts, int preferjoliet),
          (opts, preferjoliet))
ON_DEMAND(int, iso_stream_close, (IsoStream * stream), (stream))
ON_DEMAND(int, iso_stream_open, (IsoStream * stream), (stream))
ON_DEMAND(int, iso_stream_read, (IsoStream * stream, void *buf, size_t count), (stream, buf, count))
