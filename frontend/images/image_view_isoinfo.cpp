// SPDX-License-Identifier: MIT
// The views of an image as isoinfo's listing shows them, for a build without
// libisofs. The listing is one line per name and shows the folder tree as it is
// stored, so where that differs from what a reader sees the view is not compared:
// names with a newline, folders Rock Ridge relocated, and the Joliet view, whose
// names isoinfo converts to the local character set.
#include "image_view.hpp"
#include "isoprofile.h"

#include <cstdio>
#include <cstdlib>

namespace frontend {

namespace {

// Which views the image has; the Rock Ridge view's listing; the ISO 9660 view's.
constexpr char kDescribe[] = "isoinfo -d -i %s 2>/dev/null";
constexpr char kListRockRidge[] = "isoinfo -R -l -i %s 2>/dev/null";
constexpr char kListIso9660[] = "isoinfo -l -i %s 2>/dev/null";

constexpr char kNotWithout[] = "cannot compare this view without libisofs";

std::string output_of(const char *tmpl, const std::string &image) {
    std::string out;
    char *escaped = shell_string_encode(image.c_str());
    if (!escaped) return out;
    char cmd[8192];
    const int n = snprintf(cmd, sizeof cmd, tmpl, escaped);
    free(escaped);
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) return out;
    if (FILE *p = popen(cmd, "r")) {
        char buf[8192];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, got);
        pclose(p);
    }
    return out;
}

// "Directory listing of /dir/" headers, then one line per entry whose name
// follows "]  " and ends with one space.
bool parse_listing(const std::string &text, Listing *out) {
    bool any = false;
    std::string dir;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string s = text.substr(start, end - start);
        start = end + 1;
        if (s.compare(0, 21, "Directory listing of ") == 0) {
            dir = s.substr(21);
            any = true;
            continue;
        }
        const size_t mark = s.find("]  ");
        if (mark == std::string::npos || s.size() < 10) continue;
        std::string name = s.substr(mark + 3);
        if (!name.empty() && name.back() == ' ') name.pop_back();
        if (name == "." || name == "..") continue;
        long long size = 0;
        char mode[16] = {0};
        int links, uid, gid;
        if (sscanf(s.c_str(), "%15s %d %d %d %lld", mode, &links, &uid, &gid, &size) != 5) continue;
        (*out)[dir + name] = mode[0] == 'd' ? -1 : size; // dir ends with "/"
    }
    return any;
}

} // namespace

struct ImageView::Reader {
    explicit Reader(View v) : view(v) {}
    View view;
    bool readable = false, present = false;
    Listing listing;
    std::vector<Node> nodes;
};

ImageView::ImageView(const std::string &image, View view) : r_(new Reader(view)) {
    const std::string described = output_of(kDescribe, image);
    if (described.find("in ISO 9660 format") == std::string::npos) return;
    r_->present =
        view == View::RockRidge ? described.find("Rock Ridge signatures") != std::string::npos
        : view == View::Joliet  ? described.find("Joliet with UCS level") != std::string::npos
                                : true;
    if (!r_->present || view == View::Joliet) {
        r_->readable = true;
        return;
    }
    r_->readable = parse_listing(
        output_of(view == View::RockRidge ? kListRockRidge : kListIso9660, image), &r_->listing);
    for (const auto &e : r_->listing)
        r_->nodes.push_back({e.first, e.second, nullptr});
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
std::string ImageView::head(const Node &, size_t) const {
    return "";
}
bool ImageView::read_file(const std::string &,
                          const std::function<void(const char *, size_t)> &) const {
    return false;
}
bool ImageView::reads_contents() {
    return false;
}
std::string ImageView::unavailable() {
    return "";
}
const char *ImageView::reader_name() {
    return "isoinfo";
}

} // namespace frontend

namespace frontend {

struct ViewWalk::Reader {
    Reader(const std::string &image, View v) : view(v), whole(image, v) {
        for (const auto &e : whole.listing()) {
            const size_t slash = e.first.rfind('/');
            children[e.first.substr(0, slash)].push_back(&e);
        }
    }
    View view;
    ImageView whole;
    // A folder's path ("" for the root) -> its entries in the listing.
    std::map<std::string, std::vector<const Listing::value_type *>> children;
};

ViewWalk::ViewWalk(const std::string &image, View view) : r_(new Reader(image, view)) {}
ViewWalk::~ViewWalk() = default;

bool ViewWalk::readable() const {
    return r_->whole.readable();
}
bool ViewWalk::present() const {
    return r_->whole.present();
}
bool ViewWalk::reads_names() const {
    return r_->view != View::Joliet;
}

bool ViewWalk::entries(void *folder, std::vector<Entry> &out) {
    const std::string path =
        folder ? static_cast<const Listing::value_type *>(folder)->first : std::string();
    auto it = r_->children.find(path);
    if (it == r_->children.end()) return true;
    for (const Listing::value_type *e : it->second)
        out.push_back(
            {e->first.substr(path.size() + 1), e->second, const_cast<Listing::value_type *>(e)});
    return true;
}
void ViewWalk::release(std::vector<Entry> &entries) {
    entries.clear();
}
bool ViewWalk::same_content(void *, int, char *, char *, size_t) {
    return false;
}

std::string ViewWalk::not_comparable(const Selected &selected) const {
    // Its sizes are what every reader gets, whatever the names.
    if (r_->view == View::Iso9660) return "";
    if (r_->view == View::Joliet) return std::string(kNotWithout) + " (isoinfo converts its names)";
    if (selected.newline_in_a_name)
        return std::string(kNotWithout) + " (a name holds a newline, which isoinfo's "
                                          "listing cannot show)";
    const Listing &listing = r_->whole.listing();
    for (const char *moved : {"rr_moved", ".rr_moved"})
        if (listing.count(std::string("/") + moved) && !selected.at_root.count(moved))
            return std::string(kNotWithout) + " (folders deeper than 8 levels are relocated, "
                                              "and isoinfo lists them where they are stored)";
    return "";
}

} // namespace frontend
