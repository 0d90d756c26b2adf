// SPDX-License-Identifier: MIT
// One view of an ISO image (Rock Ridge, Joliet or plain ISO 9660) as a reader
// sees it: every path with its size, and the files themselves while open. The
// reader is libisofs, or in a build configured without it (ISOPROFILE_LIBISOFS)
// isoinfo's listing: CMake chooses the file that implements this class.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

struct Iso_File;

namespace frontend {

enum class View { RockRidge, Joliet, Iso9660, Udf };

inline const char *view_name(View v) {
    return v == View::RockRidge ? "Rock Ridge"
           : v == View::Joliet  ? "Joliet"
           : v == View::Udf     ? "UDF"
                                : "ISO 9660";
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
    // Why this reader cannot read any image on this machine, in words ("libisofs
    // cannot be loaded (...)"); empty when it can.
    static std::string unavailable();
    static const char *reader_name(); // "libisofs", "isoinfo"

  private:
    struct Reader;
    std::unique_ptr<Reader> r_;
};

// One view read folder by folder, for a comparison that holds no more than the
// folders on its way down.
class FolderWalk {
  public:
    virtual ~FolderWalk() = default;
    virtual bool readable() const = 0; // false: the image is cut or damaged
    virtual bool present() const = 0;  // the image has this view

    struct Entry {
        std::string name;
        long long size;       // -1 for folders
        void *node;           // the reader's own, valid until the entries are released
        long long mtime = -1; // seconds since 1970 UTC; -1 where the reader gives none
    };
    // A folder's entries (folder null: the root); false when it cannot be read.
    virtual bool entries(void *folder, std::vector<Entry> &out) = 0;
    virtual void release(std::vector<Entry> &entries) = 0;
    // Whether the file holds exactly the bytes fd reads to its end, both read in
    // step in blocks of n bytes into a and b; false where contents are not read.
    virtual bool same_content(void *file, int fd, char *a, char *b, size_t n) = 0;
};

// Whether the bytes read_image gives (in pieces of at most the size asked for; 0
// at the end, negative on a failure) are exactly those fd reads to its end, both
// read in step in blocks of n bytes into a and b.
inline bool same_bytes(const std::function<long(char *, size_t)> &read_image, int fd, char *a,
                       char *b, size_t n) {
    for (;;) {
        size_t have = 0;
        long got = 0;
        while (have < n && (got = read_image(a + have, n - have)) > 0)
            have += static_cast<size_t>(got);
        if (got < 0) return false;
        size_t theirs = 0;
        ssize_t r = 0;
        while (theirs < have && (r = read(fd, b + theirs, have - theirs)) > 0)
            theirs += static_cast<size_t>(r);
        if (r < 0 || theirs != have || memcmp(a, b, have) != 0) return false;
        if (have < n) return read(fd, b, 1) == 0; // the image's file ended: so must the source
    }
}

// The Rock Ridge, Joliet or ISO 9660 view: libisofs reads each directory when it
// is asked for; isoinfo's listing is read whole, then handed out folder by folder.
class ViewWalk : public FolderWalk {
  public:
    ViewWalk(const std::string &image, View view);
    ~ViewWalk() override;
    ViewWalk(const ViewWalk &) = delete;
    ViewWalk &operator=(const ViewWalk &) = delete;
    bool readable() const override;
    bool present() const override;
    // Whether this reader can read this view's names at all (isoinfo converts
    // Joliet's); when not, the view is not walked.
    bool reads_names() const;
    bool entries(void *folder, std::vector<Entry> &out) override;
    void release(std::vector<Entry> &entries) override;
    bool same_content(void *file, int fd, char *a, char *b, size_t n) override;

    // What the comparison met on the selection's side that this reader cannot show.
    struct Selected {
        bool newline_in_a_name = false;
        std::set<std::string> at_root; // the names at the selection's root
    };
    // Why this reader cannot read this view exactly for the selection; empty when it can.
    std::string not_comparable(const Selected &selected) const;

  private:
    struct Reader;
    std::unique_ptr<Reader> r_;
};

} // namespace frontend
