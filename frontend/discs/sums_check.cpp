// SPDX-License-Identifier: MIT
#include "sums_check.hpp"
#include "failure.hpp"
#include "image_view.hpp"

#include <memory>

namespace frontend {

// Checks a copy, given as an image file or as a folder, against the checksum list it carries, and
// turns the outcome into findings. Both checks supply a CopyReader and leave the comparison to
// check_against_list. For an image the reader's callbacks go through one ImageView, so the view is
// settled, Rock Ridge or Joliet, before they are built. sums_findings works from the SumsCheck
// alone and does not touch the copy again.
SumsCheck check_image_sums(const std::string &image, const SumsProgress &progress) {
    if (!ImageView::reads_contents())
        throw Failure{kMissing, std::string("this build reads images with ") +
                                    ImageView::reader_name() +
                                    ", which reads no file contents: mount the image and check "
                                    "it with --disc MOUNTPOINT, or with sha256sum -c"};
    const std::string no_reader = ImageView::unavailable();
    if (!no_reader.empty()) throw Failure{kFailed, image + " cannot be read here: " + no_reader};
    auto view = std::make_unique<ImageView>(image, View::RockRidge);
    if (!view->readable())
        throw Failure{kMissing, image + " cannot be read as an ISO image (cut or damaged)"};
    // Linux shows Rock Ridge names when the image has them, else Joliet's.
    if (!view->present()) view = std::make_unique<ImageView>(image, View::Joliet);
    // Bound only after the possible switch to Joliet: the callbacks hold this reference, and a
    // view replaced later would leave them with a destroyed object.
    const ImageView &v = *view;
    CopyReader r;
    r.read = [&v](const std::string &path, const std::function<void(const char *, size_t)> &take) {
        return v.read_file("/" + path, take);
    };
    r.read_list = [&v](const std::string &name, std::string *text) {
        return v.read_file("/" + name, [text](const char *p, size_t n) { text->append(p, n); });
    };
    r.files = [&v] {
        std::vector<std::string> out;
        // Entries with a negative value are left out, and the leading slash comes off, the reverse
        // of what read adds: "/a/b" is given as "a/b".
        for (const auto &e : v.listing())
            if (e.second >= 0) out.push_back(e.first.substr(1));
        return out;
    };
    return check_against_list(r, progress);
}

SumsCheck check_folder_sums(const std::string &root, const SumsProgress &progress) {
    return check_against_list(folder_reader(root), progress);
}

// Without a list there is nothing to compare, so that one finding is returned alone. Otherwise the
// flag is true for each kind but unlisted files, which come last.
std::vector<Finding> sums_findings(const SumsCheck &c, const std::string &copy) {
    std::vector<Finding> out;
    if (!c.has_list) {
        out.push_back({true, copy + " holds no " + kChecksumListName +
                                 " at its root: it was built without checksums"});
        return out;
    }
    for (const std::string &p : c.differ)
        out.push_back({true,
                       p + ": its content differs from its checksum in " + kChecksumListName +
                           ": this copy of the file is damaged",
                       p});
    for (const std::string &p : c.missing)
        out.push_back({true,
                       p + ": listed in " + std::string(kChecksumListName) +
                           " but missing or unreadable in the copy",
                       p});
    for (const std::string &l : c.bad_lines)
        out.push_back({true, std::string("a line of ") + kChecksumListName +
                                 " is not a checksum line: " + l});
    for (const std::string &p : c.unlisted)
        out.push_back({false, p + ": in the copy but not in " + std::string(kChecksumListName), p});
    return out;
}

} // namespace frontend
