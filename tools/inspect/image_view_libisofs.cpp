// SPDX-License-Identifier: MIT
// The views of an image as libisofs reads them: Rock Ridge with relocated folders
// back in place, Joliet, plain ISO 9660; and the files' contents.
#include "image_view.hpp"

#include <cstdio>
#include <cstring>
#include <libisofs.h>

namespace frontend {

// Reads one tree of an image through libisofs and answers questions from what it collected. The
// constructor imports the image and walks the tree once, filling a map of sizes, a map of file
// handles and a list in reading order; the other methods look things up there and open a file's
// stream only when its bytes are wanted. The handles belong to the imported image, so the Reader
// keeps image and source open for as long as the view lives, and its destructor releases them in
// reverse order of creation.
struct ImageView::Reader {
    bool initialised = false, readable = false, present = false;
    IsoDataSource *src = nullptr;
    IsoImage *image = nullptr;
    Listing listing;
    std::map<std::string, IsoFile *> files; // valid while the image is open
    std::vector<Node> nodes;

    // Depth first, with a folder recorded before its contents. rel is empty at the root, so paths
    // start with "/". A repeated path overwrites its entry in the maps but adds another to nodes,
    // which is how duplicates stay visible.
    void walk(IsoDir *dir, const std::string &rel) {
        IsoDirIter *it = nullptr;
        if (!dir || iso_dir_get_children(dir, &it) != 1) return;
        IsoNode *node = nullptr;
        while (iso_dir_iter_next(it, &node) == 1) {
            const std::string path = rel + "/" + iso_node_get_name(node);
            switch (iso_node_get_type(node)) {
            case LIBISO_DIR:
                listing[path] = -1;
                nodes.push_back({path, -1, nullptr});
                walk(reinterpret_cast<IsoDir *>(node), path);
                break;
            case LIBISO_FILE: {
                IsoFile *file = reinterpret_cast<IsoFile *>(node);
                listing[path] = iso_file_get_size(file);
                files[path] = file;
                nodes.push_back({path, listing[path], file});
                break;
            }
            default:
                // Symbolic links and other special entries count as size 0, which keeps them apart
                // from folders at -1.
                listing[path] = 0;
                nodes.push_back({path, 0, nullptr});
            }
        }
        iso_dir_iter_free(it);
    }
    ~Reader() {
        if (image) iso_image_unref(image);
        if (src) iso_data_source_unref(src);
        if (initialised) iso_finish();
    }
};

// A failed step leaves readable and present false and the listing empty instead of throwing; the
// Reader's destructor then releases just what had been set up.
ImageView::ImageView(const std::string &image, View view) : r_(new Reader) {
    if (iso_init() < 0) return;
    r_->initialised = true;
    if (iso_data_source_new_from_file(image.c_str(), &r_->src) < 0) return;
    IsoReadOpts *opts = nullptr;
    if (iso_read_opts_new(&opts, 0) < 0) return;
    // The extensions not asked for are switched off, so the import cannot pick another tree than
    // the one requested. For plain ISO 9660 both Rock Ridge and Joliet are off.
    iso_read_opts_set_no_rockridge(opts, view != View::RockRidge);
    iso_read_opts_set_no_joliet(opts, view != View::Joliet);
    iso_read_opts_set_no_iso1999(opts, 1);
    iso_read_opts_set_preferjoliet(opts, view == View::Joliet);
    iso_read_opts_set_ecma119_map(opts, 1); // without ";1"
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
    // present is set only after a successful import, so the root is not asked for on a failed one.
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
    return r_->listing;
}
const std::vector<ImageView::Node> &ImageView::nodes() const {
    return r_->nodes;
}
std::string ImageView::not_comparable(const Listing &) const {
    return "";
}
bool ImageView::reads_contents() {
    return true;
}
const char *ImageView::reader_name() {
    return "libisofs";
}

// Compares in step, 64 KiB at a time, and stops at the first difference. A path that is not a file
// of this view, or a stream or file that will not open, counts as different.
bool ImageView::same_content(const std::string &image_path, const std::string &path) const {
    auto it = r_->files.find(image_path);
    if (it == r_->files.end()) return false;
    IsoStream *stream = iso_file_get_stream(it->second);
    if (!stream || iso_stream_open(stream) < 0) return false;
    FILE *f = fopen(path.c_str(), "rb");
    bool same = f != nullptr;
    std::vector<char> a(1 << 16), b(1 << 16);
    while (same) {
        const int n = iso_stream_read(stream, a.data(), a.size());
        if (n < 0) {
            same = false;
            break;
        }
        // Asks for exactly as many bytes as the image gave, so a shorter file on disk shows up as
        // m below n.
        const size_t m = fread(b.data(), 1, static_cast<size_t>(n), f);
        same = m == static_cast<size_t>(n) && memcmp(a.data(), b.data(), m) == 0;
        if (n == 0) {
            // The image's file has ended; the one on disk must end here too, or it is longer.
            same = same && fgetc(f) == EOF;
            break;
        }
    }
    if (f) fclose(f);
    iso_stream_close(stream);
    return same;
}

bool ImageView::read_file(const std::string &image_path,
                          const std::function<void(const char *, size_t)> &take) const {
    auto it = r_->files.find(image_path);
    if (it == r_->files.end()) return false;
    IsoStream *stream = iso_file_get_stream(it->second);
    if (!stream || iso_stream_open(stream) < 0) return false;
    std::vector<char> buf(1 << 16);
    int n;
    // The last n tells the outcome: 0 is the end of the file, a negative value a read error. take
    // may already have received pieces when the result is false.
    while ((n = iso_stream_read(stream, buf.data(), buf.size())) > 0)
        take(buf.data(), static_cast<size_t>(n));
    iso_stream_close(stream);
    return n == 0;
}

std::string ImageView::head(const Node &node, size_t max) const {
    if (!node.file) return "";
    IsoStream *stream = iso_file_get_stream(node.file);
    if (!stream || iso_stream_open(stream) < 0) return "";
    std::string out(max, '\0');
    const int n = iso_stream_read(stream, &out[0], max);
    iso_stream_close(stream);
    // Cuts the buffer to what was read, so a file shorter than max has no zero padding and a
    // failed read gives an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

} // namespace frontend
