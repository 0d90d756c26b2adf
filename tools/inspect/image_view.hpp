// SPDX-License-Identifier: MIT
// One view of an ISO image as libisofs reads it (Rock Ridge, Joliet or plain
// ISO 9660): every path with its size, and the files themselves while open.
#pragma once

#ifdef ISOPROFILE_HAVE_LIBISOFS

#include <map>
#include <string>
#include <vector>

struct iso_data_source;
struct Iso_Image;
struct Iso_File;
struct Iso_Dir;

namespace frontend {

enum class View { RockRidge, Joliet, Iso9660 };
const char *view_name(View v);

class ImageView {
  public:
    ImageView(const std::string &image, View view);
    ~ImageView();
    ImageView(const ImageView &) = delete;
    ImageView &operator=(const ImageView &) = delete;
    bool readable() const { return readable_; }
    // Whether the image has this view at all.
    bool present() const { return present_; }
    // Image path ("/a/b") -> size in bytes, -1 for folders.
    const std::map<std::string, long long> &listing() const { return listing_; }
    // Whether the image's file holds exactly the bytes of path.
    bool same_content(const std::string &image_path, const std::string &path) const;
    // Every entry in the order read, names that a view repeats included.
    struct Node {
        std::string path;
        long long size; // -1 for folders
        Iso_File *file; // null for what is not a file
    };
    const std::vector<Node> &nodes() const { return nodes_; }
    // The first bytes (at most max) of a file of the image; empty when unreadable.
    std::string head(const Node &node, size_t max) const;

  private:
    void walk(Iso_Dir *dir, const std::string &rel);
    bool initialised_ = false, readable_ = false, present_ = false;
    iso_data_source *src_ = nullptr;
    Iso_Image *image_ = nullptr;
    std::map<std::string, long long> listing_;
    std::map<std::string, Iso_File *> files_;
    std::vector<Node> nodes_;
};

} // namespace frontend

#endif
