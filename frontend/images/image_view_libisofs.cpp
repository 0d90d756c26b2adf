// SPDX-License-Identifier: MIT
// The views of an image as libisofs reads them: Rock Ridge with relocated folders
// back in place, Joliet, plain ISO 9660; and the files' contents.
#include "image_records.hpp"
#include "image_view.hpp"
#include "isofs_on_demand.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libisofs.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace frontend {

namespace {

// One view's reading: the others' extensions ignored, names without ";1".
IsoReadOpts *read_options(View view) {
    IsoReadOpts *opts = nullptr;
    // A negative result is how libisofs reports failure; both constructors take the null as a
    // reason to return with readable still false.
    if (iso_read_opts_new(&opts, 0) < 0) return nullptr;
    // The switches leave at most one extension on. For View::Joliet, Rock Ridge is ignored while
    // Joliet is read and preferred; for View::Iso9660 both are ignored, and View::Udf gets the
    // same settings.
    iso_read_opts_set_no_rockridge(opts, view != View::RockRidge);
    iso_read_opts_set_no_joliet(opts, view != View::Joliet);
    iso_read_opts_set_no_iso1999(opts, 1);
    iso_read_opts_set_preferjoliet(opts, view == View::Joliet);
    iso_read_opts_set_ecma119_map(opts, 1);
    return opts;
}

} // namespace

struct ImageView::Reader {
    // These start false so that any early return in the constructor leaves an unreadable, absent
    // view with no nodes.
    bool initialised = false, readable = false, present = false;
    IsoDataSource *src = nullptr;
    IsoImage *image = nullptr;
    std::vector<Node> nodes;
    // By path, made from nodes when first asked for (a later entry of a repeated
    // path wins, as in a reader's listing); files are valid while the image is open.
    Listing listing;
    std::map<std::string, IsoFile *> files;
    // listing() and read_file() both reach list() from const methods; the flag makes the maps get
    // built once, whichever comes first and even from several threads.
    std::once_flag listed;
    void list() {
        std::call_once(listed, [this] {
            for (const Node &n : nodes) {
                listing[n.path] = n.size;
                if (n.file) files[n.path] = n.file;
            }
        });
    }

    // Goes depth first and puts a folder before what it holds. The root passes an empty rel, so
    // its child "a" becomes "/a" and a file in it "/a/b", the form the Listing keys have.
    void walk(IsoDir *dir, const std::string &rel) {
        IsoDirIter *it = nullptr;
        if (!dir || iso_dir_get_children(dir, &it) != 1) return;
        // The iterator lends its nodes: they belong to their folder, so nothing is unreferenced
        // here, and the IsoFile pointers kept in nodes last only as long as the image.
        IsoNode *node = nullptr;
        while (iso_dir_iter_next(it, &node) == 1) {
            const std::string path = rel + "/" + iso_node_get_name(node);
            switch (iso_node_get_type(node)) {
            case LIBISO_DIR:
                nodes.push_back({path, -1, nullptr});
                walk(reinterpret_cast<IsoDir *>(node), path);
                break;
            case LIBISO_FILE: {
                IsoFile *file = reinterpret_cast<IsoFile *>(node);
                nodes.push_back({path, static_cast<long long>(iso_file_get_size(file)), file});
                break;
            }
            // Symbolic links and special files still count as entries, with size 0 and no file, so
            // head() gives nothing for them and read_file() does not find them.
            default:
                nodes.push_back({path, 0, nullptr});
            }
        }
        iso_dir_iter_free(it);
    }
    // Runs for half-built readers too, so each handle is tested. iso_finish() comes last because
    // the unrefs before it still need the library, and only if iso_init() succeeded.
    ~Reader() {
        if (image) iso_image_unref(image);
        if (src) iso_data_source_unref(src);
        if (initialised) iso_finish();
    }
};

ImageView::ImageView(const std::string &image, View view) : r_(new Reader) {
    if (iso_init() < 0) return;
    r_->initialised = true;
    if (iso_data_source_new_from_file(image.c_str(), &r_->src) < 0) return;
    IsoReadOpts *opts = read_options(view);
    if (!opts) return;
    // Stays null unless the import fills it in, hence the test before it is destroyed.
    IsoReadImageFeatures *features = nullptr;
    if (iso_image_new("view", &r_->image) >= 0 &&
        iso_image_import(r_->image, r_->src, opts, &features) >= 0) {
        r_->readable = true;
        r_->present = view == View::RockRidge ? iso_read_image_features_has_rockridge(features)
                      : view == View::Joliet  ? iso_read_image_features_has_joliet(features)
                                              : true;
    }
    if (features) iso_read_image_features_destroy(features);
    iso_read_opts_free(opts);
    // present is set only after a successful import, so the root asked for here belongs to a
    // loaded image.
    if (r_->present) r_->walk(iso_image_get_root(r_->image), "");
}

ImageView::~ImageView() = default;

bool ImageView::readable() const {
    return r_->readable;
}
bool ImageView::present() const {
    return r_->present;
}
const Listing &ImageView::listing() const {
    r_->list();
    return r_->listing;
}
const std::vector<ImageView::Node> &ImageView::nodes() const {
    return r_->nodes;
}
bool ImageView::reads_contents() {
    return true;
}
std::string ImageView::unavailable() {
    const std::string why = isofs_load_failure();
    return why.empty() ? why
                       : "libisofs cannot be loaded (" + why +
                             "); it comes with the package "
                             "libisofs6";
}
const char *ImageView::reader_name() {
    return "libisofs";
}

// The path must be spelled as in the listing, with its leading slash. Folders and special files
// are not in files, so they give false.
bool ImageView::read_file(const std::string &image_path,
                          const std::function<void(const char *, size_t)> &take) const {
    r_->list();
    auto it = r_->files.find(image_path);
    if (it == r_->files.end()) return false;
    IsoStream *stream = iso_file_get_stream(it->second);
    if (!stream || iso_stream_open(stream) < 0) return false;
    std::vector<char> buf(1 << 16);
    int n;
    while ((n = iso_stream_read(stream, buf.data(), buf.size())) > 0)
        take(buf.data(), static_cast<size_t>(n));
    iso_stream_close(stream);
    // A read returns 0 at the end and a negative number on an error. After an error take has
    // already been given the earlier pieces, so the caller must discard them when this is false.
    return n == 0;
}

std::string ImageView::head(const Node &node, size_t max) const {
    if (!node.file) return "";
    IsoStream *stream = iso_file_get_stream(node.file);
    if (!stream || iso_stream_open(stream) < 0) return "";
    std::string out(max, '\0');
    const int n = iso_stream_read(stream, &out[0], max);
    iso_stream_close(stream);
    // Cuts the buffer to what was read: with max 64 and a 10-byte file, n is 10 and the 54 filler
    // bytes go. An error or an empty file leaves an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

} // namespace frontend

namespace frontend {

namespace {

constexpr size_t kBlock = BlockWindows::kBlock;

int windows_open(IsoDataSource *) {
    return ISO_SUCCESS;
}
int windows_close(IsoDataSource *) {
    return ISO_SUCCESS;
}
// Serves libisofs one block at a time; a block that cannot be had becomes an error code, which
// makes the library's own call fail.
int windows_read(IsoDataSource *src, uint32_t lba, uint8_t *buffer) {
    const unsigned char *b = static_cast<BlockWindows *>(src->data)->block(lba);
    if (!b) return ISO_DATA_SOURCE_MISHAP;
    memcpy(buffer, b, kBlock);
    return ISO_SUCCESS;
}
// Deletes only the BlockWindows; the IsoDataSource around it is freed by libisofs.
void windows_free(IsoDataSource *src) {
    delete static_cast<BlockWindows *>(src->data);
}

} // namespace

struct ViewWalk::Reader {
    bool initialised = false, readable = false, present = false;
    IsoDataSource *src = nullptr;
    IsoImageFilesystem *fs = nullptr;
    IsoFileSource *root = nullptr;
    ~Reader() {
        // Released from the most dependent to the least: the root belongs to the filesystem, which
        // reads through the source.
        if (root) iso_file_source_unref(root);
        if (fs) iso_filesystem_unref(fs);
        if (src) iso_data_source_unref(src);
        if (initialised) iso_finish();
    }
};

ViewWalk::ViewWalk(const std::string &image, View view) : r_(new Reader) {
    if (iso_init() < 0) return;
    r_->initialised = true;
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    auto blocks = std::make_unique<BlockWindows>(fd);
    // Scanned while blocks is still owned here. Opening a filesystem this way reports no features,
    // so present is taken from these descriptors instead.
    const Descriptors seen = scan_descriptors(*blocks);
    // libisofs releases the source with free() at its last unref.
    r_->src = static_cast<IsoDataSource *>(calloc(1, sizeof(IsoDataSource)));
    // On this return the unique_ptr still frees the blocks. Below, release() passes them to the
    // source, which starts with one reference, the one ~Reader drops.
    if (!r_->src) return;
    *r_->src = IsoDataSource{
        0, 1, windows_open, windows_close, windows_read, windows_free, blocks.release()};
    IsoReadOpts *opts = read_options(view);
    if (!opts) return;
    if (iso_image_filesystem_new(r_->src, opts, 0x1fffff, &r_->fs) >= 0 &&
        r_->fs->get_root(r_->fs, &r_->root) >= 0) {
        r_->readable = true;
        r_->present = view == View::RockRidge ? seen.rock_ridge
                      : view == View::Joliet  ? seen.joliet
                                              : true;
    }
    iso_read_opts_free(opts);
}

ViewWalk::~ViewWalk() = default;

bool ViewWalk::readable() const {
    return r_->readable;
}
bool ViewWalk::present() const {
    return r_->present;
}
bool ViewWalk::reads_names() const {
    return true;
}
std::string ViewWalk::not_comparable(const Selected &) const {
    return "";
}

// Appends to out without clearing it. Even when this returns false, entries already added hold
// references, so the caller must still pass them to release().
bool ViewWalk::entries(void *folder, std::vector<Entry> &out) {
    IsoFileSource *dir = folder ? static_cast<IsoFileSource *>(folder) : r_->root;
    if (!dir || iso_file_source_open(dir) < 0) return false;
    IsoFileSource *child = nullptr;
    int rc;
    // 1 means a child, which comes with a reference of its own; 0 is the end of the folder and a
    // negative number an error.
    while ((rc = iso_file_source_readdir(dir, &child)) == 1) {
        char *name = iso_file_source_get_name(child);
        struct stat st;
        // This child never reaches out, so its reference is dropped here; setting rc to -1 makes
        // the whole folder count as unread.
        if (!name || iso_file_source_lstat(child, &st) < 0) {
            free(name);
            iso_file_source_unref(child);
            rc = -1;
            break;
        }
        out.push_back({name,
                       S_ISDIR(st.st_mode)   ? -1
                       : S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size)
                                             : 0,
                       child, static_cast<long long>(st.st_mtime)});
        free(name);
    }
    iso_file_source_close(dir);
    return rc == 0;
}

void ViewWalk::release(std::vector<Entry> &entries) {
    // Drops the reference each entry took over in entries(); clearing the vector afterwards keeps
    // a second call from dropping it again.
    for (Entry &e : entries)
        iso_file_source_unref(static_cast<IsoFileSource *>(e.node));
    entries.clear();
}

// Reads fd from its current position, so the caller must have it at the start. With n 65536 and a
// file of 100000 bytes, same_bytes compares 65536, then 34464, and then expects fd to have ended
// as well.
bool ViewWalk::same_content(void *file, int fd, char *a, char *b, size_t n) {
    IsoFileSource *f = static_cast<IsoFileSource *>(file);
    if (iso_file_source_open(f) < 0) return false;
    const bool same = same_bytes(
        [f](char *into, size_t want) {
            return static_cast<long>(iso_file_source_read(f, into, want));
        },
        fd, a, b, n);
    iso_file_source_close(f);
    return same;
}

} // namespace frontend
