// SPDX-License-Identifier: MIT
// One view of an ISO image (Rock Ridge, Joliet or plain ISO 9660) as a reader
// sees it: every path with its size, and the files themselves while open. The
// reader is libisofs, or in a build configured without it (ISOPROFILE_LIBISOFS)
// isoinfo's listing: CMake chooses the file that implements this class.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct Iso_File;

namespace frontend {

enum class View { RockRidge, Joliet, Iso9660 };

inline const char *view_name(View v) {
    return v == View::RockRidge ? "Rock Ridge" : v == View::Joliet ? "Joliet" : "ISO 9660";
}

// Paths below the root ("/a/b") -> size in bytes, -1 for folders.
using Listing = std::map<std::string, long long>;

class ImageView {
  public:
    ImageView(const std::string &image, View view);
    ~ImageView();
    ImageView(const ImageView &) = delete;
    ImageView &operator=(const ImageView &) = delete;
    bool readable() const; // false: the image is cut or damaged
    // Whether the image has this view at all.
    bool present() const;
    const Listing &listing() const;
    // Why this reader cannot read this view exactly for the selection; empty when it can.
    std::string not_comparable(const Listing &selection) const;
    // Whether the image's file holds exactly the bytes of path.
    bool same_content(const std::string &image_path, const std::string &path) const;
    // Every entry in the order read, names that a view repeats included.
    struct Node {
        std::string path;
        long long size; // -1 for folders
        Iso_File *file; // null for what is not a file (or a reader that reads no contents)
    };
    const std::vector<Node> &nodes() const;
    // Hands a file's bytes to take, in pieces; false when it cannot be read whole
    // (or the reader reads no contents).
    bool read_file(const std::string &image_path,
                   const std::function<void(const char *, size_t)> &take) const;
    // The first bytes (at most max) of a file of the image; empty when unreadable.
    std::string head(const Node &node, size_t max) const;

    // Whether this reader reads names exactly and files' contents (libisofs).
    static bool reads_contents();
    static const char *reader_name(); // "libisofs", "isoinfo"

  private:
    struct Reader;
    std::unique_ptr<Reader> r_;
};

} // namespace frontend
