// SPDX-License-Identifier: MIT
#include "udf_view.hpp"
#include "image_records.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <udfread/udfread.h>
#include <unistd.h>

namespace frontend {

namespace {

// An entry of a folder: opened from its folder by name (a name may hold any
// character), its own folder opened when it is listed.
struct Node {
    UDFDIR *parent;
    std::string name;
    UDFDIR *dir = nullptr;
};

// libudfread writes what it finds wrong in an image to the standard error; the
// front ends say it in their own words ("cut or damaged"), so its lines go to
// /dev/null while it reads. verify reads in one thread.
class Quiet {
  public:
    Quiet() {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        fflush(stderr);
        saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (saved_ >= 0 && dup2(null, 2) < 0) {
            close(saved_);
            saved_ = -1;
        }
        close(null);
    }
    ~Quiet() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

  private:
    int saved_ = -1;
};

} // namespace

struct UdfView::Reader {
    bool opened = false, present = false, readable = false;
    udfread *udf = nullptr;
    UDFDIR *root = nullptr;
    ~Reader() {
        if (root) udfread_closedir(root);
        if (udf) udfread_close(udf);
    }
};

UdfView::UdfView(const std::string &image) : r_(new Reader) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    r_->opened = true;
    BlockWindows blocks(fd);
    // An anchor that libudfread then cannot follow: a UDF view, cut or damaged.
    r_->present = scan_descriptors(blocks).udf;
    if (!r_->present) return;
    const Quiet quiet;
    r_->udf = udfread_init();
    if (r_->udf && udfread_open(r_->udf, image.c_str()) >= 0)
        r_->root = udfread_opendir(r_->udf, "/");
    r_->readable = r_->root != nullptr;
}

UdfView::~UdfView() = default;

bool UdfView::readable() const {
    return r_->opened && (r_->readable || !r_->present);
}
bool UdfView::present() const {
    return r_->present;
}

bool UdfView::entries(void *folder, std::vector<Entry> &out) {
    if (!r_->readable) return false;
    const Quiet quiet;
    UDFDIR *dir = r_->root;
    if (folder) {
        Node *n = static_cast<Node *>(folder);
        if (!n->dir) n->dir = udfread_opendir_at(n->parent, n->name.c_str());
        dir = n->dir;
    }
    if (!dir) return false;
    udfread_rewinddir(dir);
    udfread_dirent e;
    while (udfread_readdir(dir, &e)) {
        if (!strcmp(e.d_name, ".") || !strcmp(e.d_name, "..")) continue;
        std::unique_ptr<Node> node(new Node{dir, e.d_name});
        long long size = -1;
        if (e.d_type != UDF_DT_DIR) {
            UDFFILE *f = udfread_file_openat(dir, node->name.c_str());
            if (!f) return false;
            size = udfread_file_size(f);
            udfread_file_close(f);
            if (size < 0) return false;
        }
        out.push_back({node->name, size, node.get()});
        node.release();
    }
    return true;
}

void UdfView::release(std::vector<Entry> &entries) {
    for (Entry &e : entries) {
        Node *n = static_cast<Node *>(e.node);
        if (n && n->dir) udfread_closedir(n->dir);
        delete n;
    }
    entries.clear();
}

bool UdfView::same_content(void *file, int fd, char *a, char *b, size_t n) {
    const Node *node = static_cast<Node *>(file);
    const Quiet quiet;
    UDFFILE *f = udfread_file_openat(node->parent, node->name.c_str());
    if (!f) return false;
    const bool same =
        same_bytes([f](char *into,
                       size_t want) { return static_cast<long>(udfread_file_read(f, into, want)); },
                   fd, a, b, n);
    udfread_file_close(f);
    return same;
}

} // namespace frontend
