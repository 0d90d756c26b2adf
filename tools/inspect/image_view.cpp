// SPDX-License-Identifier: MIT
#ifdef ISOPROFILE_HAVE_LIBISOFS

#include "image_view.hpp"

#include <cstdio>
#include <cstring>
#include <libisofs/libisofs.h>
#include <vector>

namespace frontend {

// Opens an image through libisofs in one chosen view and walks its tree once, in the constructor,
// recording sizes by path, file handles by path, and the entries in reading order. Content
// comparison and head reads later open streams from those handles, which belong to the image
// object and so must not outlive this view.
const char *view_name(View v) {
    return v == View::RockRidge ? "Rock Ridge" : v == View::Joliet ? "Joliet" : "ISO 9660";
}

ImageView::ImageView(const std::string &image, View view) {
    if (iso_init() < 0) return;
    initialised_ = true;
    if (iso_data_source_new_from_file(image.c_str(), &src_) < 0) return;
    IsoReadOpts *opts = nullptr;
    if (iso_read_opts_new(&opts, 0) < 0) return;
    // The other trees are switched off so that names come from the requested view; for plain ISO
    // 9660 both extensions are off.
    iso_read_opts_set_no_rockridge(opts, view != View::RockRidge);
    iso_read_opts_set_no_joliet(opts, view != View::Joliet);
    iso_read_opts_set_no_iso1999(opts, 1);
    iso_read_opts_set_preferjoliet(opts, view == View::Joliet);
    iso_read_opts_set_ecma119_map(opts, 1); // without ";1"
    IsoReadImageFeatures *features = nullptr;
    if (iso_image_new("view", &image_) >= 0 &&
        iso_image_import(image_, src_, opts, &features) >= 0) {
        // Readable and present are separate: an image can import well yet lack the view. It is
        // then not walked, as its names would come from another tree.
        readable_ = true;
        present_ = view == View::RockRidge ? iso_read_image_features_has_rockridge(features)
                   : view == View::Joliet  ? iso_read_image_features_has_joliet(features)
                                           : true;
    }
    if (features) iso_read_image_features_destroy(features);
    iso_read_opts_free(opts);
    if (present_) walk(iso_image_get_root(image_), "");
}

// The image goes before the source it reads from, and the library is shut down last. Each test
// skips a step the constructor never reached.
ImageView::~ImageView() {
    if (image_) iso_image_unref(image_);
    if (src_) iso_data_source_unref(src_);
    if (initialised_) iso_finish();
}

// Compares both sides in step, 64 KiB at a time. An unknown path, or a stream or file that does
// not open, counts as different.
bool ImageView::same_content(const std::string &image_path, const std::string &path) const {
    auto it = files_.find(image_path);
    if (it == files_.end()) return false;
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
        // Asking for exactly n bytes keeps the two sides aligned; a shorter file on disk yields
        // fewer and ends the loop as different.
        const size_t m = fread(b.data(), 1, static_cast<size_t>(n), f);
        same = m == static_cast<size_t>(n) && memcmp(a.data(), b.data(), m) == 0;
        if (n == 0) {
            // The stream has ended, so the disk file must end too. With 100000 bytes in the image
            // and 100001 on disk, both full comparisons match and this finds the extra byte.
            same = same && fgetc(f) == EOF;
            break;
        }
    }
    if (f) fclose(f);
    iso_stream_close(stream);
    return same;
}

std::string ImageView::head(const Node &node, size_t max) const {
    if (!node.file) return "";
    IsoStream *stream = iso_file_get_stream(node.file);
    if (!stream || iso_stream_open(stream) < 0) return "";
    std::string out(max, '\0');
    const int n = iso_stream_read(stream, &out[0], max);
    iso_stream_close(stream);
    // Cuts the buffer to what was read; an error or an empty file gives an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

void ImageView::walk(IsoDir *dir, const std::string &rel) {
    IsoDirIter *it = nullptr;
    if (!dir || iso_dir_get_children(dir, &it) != 1) return;
    IsoNode *node = nullptr;
    while (iso_dir_iter_next(it, &node) == 1) {
        // The root is passed as an empty string, so paths come out as "/a" and "/a/b".
        const std::string path = rel + "/" + iso_node_get_name(node);
        switch (iso_node_get_type(node)) {
        case LIBISO_DIR:
            listing_[path] = -1;
            nodes_.push_back({path, -1, nullptr});
            walk(reinterpret_cast<IsoDir *>(node), path);
            break;
        case LIBISO_FILE:
            listing_[path] = iso_file_get_size(reinterpret_cast<IsoFile *>(node));
            files_[path] = reinterpret_cast<IsoFile *>(node);
            // A repeated name overwrites its entry in both maps, but here it adds another node.
            nodes_.push_back({path, listing_[path], reinterpret_cast<IsoFile *>(node)});
            break;
        // Links and other special nodes have no file handle, so head returns nothing for them.
        default:
            listing_[path] = 0;
            nodes_.push_back({path, 0, nullptr});
        }
    }
    iso_dir_iter_free(it);
}

} // namespace frontend

#endif
