// SPDX-License-Identifier: MIT
// The verification of a built image against what its build was made from: the
// snapshot its build kept (the selection as it stood at the launch), or, for an
// image built before builds kept one, the profile's saved selection. The
// selection is walked once, folder by folder, and each view of the image in step
// with it: nothing larger than the folders on the way down is held, and a file's
// bytes are read from both sides in large blocks, side by side.
#include "catalogue.hpp"
#include "checksums.hpp"
#include "failure.hpp"
#include "image_records.hpp"
#include "image_view.hpp"
#include "inspect.hpp"
#include "joliet_names.hpp"
#include "profile_files.hpp"
#include "scratch_folder.hpp"
#include "udf_view.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace frontend {

namespace {

constexpr long long k4G = 1ll << 32;
constexpr size_t kContentBlock = 1 << 20;

// The sizes of a view's files as a count and two sums of mixed values: equal
// multisets give equal figures and different ones (all but surely) do not, in
// constant memory.
struct Sizes {
    size_t count = 0;
    uint64_t a = 0, b = 0;
    static uint64_t mix(uint64_t x) {
        x += 0x9e3779b97f4a7c15ull;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    }
    void add(long long size) {
        ++count;
        a += mix(static_cast<uint64_t>(size));
        b += mix(static_cast<uint64_t>(size) ^ 0x5851f42d4c957f2dull);
    }
    bool operator==(const Sizes &o) const { return count == o.count && a == o.a && b == o.b; }
};

// One entry of a folder of the selection: its source's size, -1 for a folder.
struct Chosen {
    std::string name;
    long long size;
    bool folder; // a folder of the selection itself (a link to a folder is not walked)
};

// A finding with the path it sorts by: each view's findings come in the order of
// the selection's paths, then the image's.
struct Keyed {
    std::string key;
    Finding finding;
};

// Where a view stands beside a folder of the selection: its matching folder, or
// none (everything below is missing from this view).
struct Place {
    bool found = false;
    void *node = nullptr; // null with found: the root
    std::string path;     // the folder's path in the view ("" for the root)
    bool shared = false;  // several selected folders end up in it: what is in it
                          // but not in one of them is not said
};

struct ViewState {
    View view;
    FolderWalk *walk;
    std::vector<Keyed> selected, unselected;
};

std::string view_name_of(const ViewState &v) {
    return view_name(v.view);
}

class Comparison {
  public:
    Comparison(std::vector<ViewState> &views, FolderWalk *sizes_from, size_t joliet_max,
               bool contents)
        : views_(views), sizes_from_(sizes_from), joliet_max_(joliet_max), contents_(contents) {}

    // Compares the selection at root with each view; false when a view could not
    // be read, or (with since) when a folder of root changed after since.
    bool run(const std::string &root, const struct timespec *since) {
        since_ = since;
        std::vector<Place> places(views_.size());
        for (Place &p : places)
            p.found = true;
        folder(root, "", places);
        return !failed_ && !changed_;
    }
    bool changed() const { return changed_; }
    bool failed() const { return failed_; }

    std::vector<Finding> gone;
    ViewWalk::Selected selected;
    Sizes wanted, had;
    bool has_checksum_list = false;
    size_t large = 0;        // files of 4 GiB or more
    size_t whole_in_udf = 0; // of those, whose contents UDF gave

  private:
    // genisoimage writes UDF's names as it writes Joliet's.
    std::string name_in(const ViewState &v, const std::string &name) const {
        if (v.view != View::Joliet && v.view != View::Udf) return name;
        return joliet_cut(joliet_mapped(before_first_astral(name)), joliet_max_);
    }

    bool list(ViewState &v, void *node, std::vector<ViewWalk::Entry> &out) {
        if (!v.walk->entries(node, out)) {
            failed_ = true;
            return false;
        }
        if (v.walk == sizes_from_)
            for (const ViewWalk::Entry &e : out)
                if (e.size > 0) had.add(e.size);
        return true;
    }

    // What is in a folder of the view below one the selection does not hold. A
    // folder that holds itself (a damaged image) ends the walk: no more than
    // kMostUnselected entries, kDeepest folders down.
    void unselected(ViewState &v, void *node, const std::string &path, bool quiet,
                    size_t depth = 0) {
        std::vector<ViewWalk::Entry> entries;
        if (depth > kDeepest || !list(v, node, entries)) {
            failed_ = true;
            return;
        }
        for (const ViewWalk::Entry &e : entries) {
            if (unselected_seen_++ > kMostUnselected) failed_ = true;
            if (failed_) break;
            const std::string p = path + "/" + e.name;
            report_unselected(v, p, quiet);
            if (e.size == -1) unselected(v, e.node, p, quiet, depth + 1);
        }
        v.walk->release(entries);
    }
    static constexpr size_t kDeepest = 2048, kMostUnselected = size_t(1) << 22;
    size_t unselected_seen_ = 0;

    void report_unselected(ViewState &v, const std::string &p, bool quiet) {
        if (quiet || p.rfind("/.rr_moved", 0) == 0) return;
        v.unselected.push_back(
            {p, {true, view_name_of(v) + " view: " + p + ": in the image but not selected"}});
    }

    // The entries of a folder of the selection; false when it cannot be read.
    bool chosen(int fd, std::vector<Chosen> &out, const std::string &rel) {
        DIR *d = fdopendir(fd);
        if (!d) {
            close(fd);
            return false;
        }
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st;
            bool real_folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                real_folder = S_ISDIR(st.st_mode);
            }
            if (n.find('\n') != std::string::npos) selected.newline_in_a_name = true;
            if (rel.empty()) selected.at_root.insert(n);
            if (real_folder) {
                out.push_back({n, -1, true});
            } else if (fstatat(fd, e->d_name, &st, 0) == 0) {
                out.push_back(
                    {n, S_ISDIR(st.st_mode) ? -1 : static_cast<long long>(st.st_size), false});
            } else {
                gone.push_back(
                    {true, rel + "/" + n + ": its source is gone since the selection was saved"});
            }
        }
        dir_ = d;
        return true;
    }

    void folder(const std::string &path, const std::string &rel, const std::vector<Place> &places) {
        if (failed_ || changed_) return;
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::vector<Chosen> here;
        dir_ = nullptr;
        if (fd < 0 && since_) { // the staging tree is not whole: the archive says
            changed_ = true;
            return;
        }
        if (fd >= 0) {
            struct stat st;
            if (since_ && fstat(fd, &st) == 0 &&
                (st.st_mtim.tv_sec != since_->tv_sec ? st.st_mtim.tv_sec > since_->tv_sec
                                                     : st.st_mtim.tv_nsec > since_->tv_nsec)) {
                changed_ = true;
                close(fd);
                return;
            }
            chosen(fd, here, rel);
        }
        for (const Chosen &c : here) {
            if (c.size > 0) wanted.add(c.size % k4G);
            if (c.size >= k4G) ++large;
        }
        // Each view's folder, and the entry each chosen one finds there.
        std::vector<std::vector<ViewWalk::Entry>> entries(views_.size());
        std::vector<std::vector<long>> match(views_.size(), std::vector<long>(here.size(), -1));
        for (size_t k = 0; k < views_.size(); ++k) {
            ViewState &v = views_[k];
            const std::string name = view_name_of(v);
            if (places[k].found) {
                if (!list(v, places[k].node, entries[k])) break;
                if (rel.empty() && k == 0 && v.view != View::Udf)
                    for (const ViewWalk::Entry &e : entries[k])
                        if (e.name == kChecksumListName && e.size >= 0) has_checksum_list = true;
            }
            std::unordered_map<std::string, long> by_name;
            for (size_t i = 0; i < entries[k].size(); ++i)
                by_name.emplace(entries[k][i].name, static_cast<long>(i));
            std::vector<int> hits(entries[k].size(), 0);
            for (size_t i = 0; i < here.size(); ++i) {
                const Chosen &c = here[i];
                const std::string s = rel + "/" + c.name;
                auto it = by_name.find(name_in(v, c.name));
                if (it == by_name.end()) {
                    v.selected.push_back(
                        {s, {true, name + " view: " + s + ": missing from the image"}});
                    continue;
                }
                match[k][i] = it->second;
                ++hits[static_cast<size_t>(it->second)];
                const ViewWalk::Entry &e = entries[k][static_cast<size_t>(it->second)];
                // UDF keeps a size of 4 GiB or more whole; the others, modulo 4 GiB.
                if (c.size >= 0 && e.size != (v.view == View::Udf ? c.size : c.size % k4G)) {
                    v.selected.push_back(
                        {s,
                         {true, name + " view: " + s + ": " + std::to_string(e.size) +
                                    " bytes in the image, " + std::to_string(c.size) +
                                    " in the source"}});
                } else if (contents_ && v.view == content_view(c.size) && c.size >= 0 &&
                           (c.size < k4G ? true : ++whole_in_udf) &&
                           !same_content(v, e.node, c.name)) {
                    v.selected.push_back(
                        {s, {true, s + ": the image holds other content than the source"}});
                }
            }
            // A name a folder holds twice is seen once.
            for (size_t i = 0; i < entries[k].size(); ++i)
                if (hits[i] == 0 && by_name[entries[k][i].name] == static_cast<long>(i)) {
                    const ViewWalk::Entry &e = entries[k][i];
                    const std::string p = places[k].path + "/" + e.name;
                    report_unselected(v, p, places[k].shared);
                    if (e.size == -1) unselected(v, e.node, p, places[k].shared);
                }
            // Below an entry chosen as a file or a link to a folder, the view's folder
            // holds nothing selected.
            for (size_t i = 0; i < here.size(); ++i) {
                const long m = match[k][i];
                if (m < 0 || here[i].folder) continue;
                const ViewWalk::Entry &e = entries[k][static_cast<size_t>(m)];
                if (e.size == -1 && hits[static_cast<size_t>(m)] == 1) {
                    const std::string p = places[k].path + "/" + e.name;
                    unselected(v, e.node, p, places[k].shared);
                }
            }
            for (size_t i = 0; i < here.size(); ++i) // the folders' own count, below
                if (match[k][i] >= 0 && hits[static_cast<size_t>(match[k][i])] > 1)
                    match[k][i] = -2 - match[k][i];
        }
        if (dir_) closedir(dir_);
        dir_ = nullptr;
        for (size_t i = 0; i < here.size() && !failed_ && !changed_; ++i) {
            if (!here[i].folder) continue;
            std::vector<Place> below(views_.size());
            for (size_t k = 0; k < views_.size(); ++k) {
                long m = match[k][i];
                const bool shared = m <= -2;
                if (shared) m = -2 - m;
                if (!places[k].found || m < 0) continue;
                const ViewWalk::Entry &e = entries[k][static_cast<size_t>(m)];
                if (e.size != -1) continue;
                below[k] = {true, e.node, places[k].path + "/" + e.name,
                            places[k].shared || shared};
            }
            folder(path + "/" + here[i].name, rel + "/" + here[i].name, below);
        }
        for (size_t k = 0; k < views_.size(); ++k)
            views_[k].walk->release(entries[k]);
    }

    bool same_content(ViewState &v, void *node, const std::string &name) {
        if (!a_) {
            a_.reset(new char[kContentBlock]);
            b_.reset(new char[kContentBlock]);
        }
        const int fd = openat(dirfd(dir_), name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool same = v.walk->same_content(node, fd, a_.get(), b_.get(), kContentBlock);
        close(fd);
        return same;
    }

    // Contents are read in the Rock Ridge view; a file of 4 GiB or more, which only
    // UDF holds whole, in the UDF view.
    View content_view(long long size) const { return size >= k4G ? View::Udf : View::RockRidge; }

    std::vector<ViewState> &views_;
    FolderWalk *sizes_from_;
    size_t joliet_max_;
    bool contents_;
    const struct timespec *since_ = nullptr;
    bool failed_ = false, changed_ = false;
    DIR *dir_ = nullptr; // the folder of the selection being compared
    std::unique_ptr<char[]> a_, b_;
};

// The sizes of every file below a folder of the view; false when it cannot be read.
bool sizes_of(FolderWalk &walk, void *node, Sizes &into) {
    std::vector<ViewWalk::Entry> entries;
    bool ok = walk.entries(node, entries);
    for (const ViewWalk::Entry &e : entries)
        if (e.size > 0) into.add(e.size);
    for (const ViewWalk::Entry &e : entries)
        if (ok && e.size == -1) ok = sizes_of(walk, e.node, into);
    walk.release(entries);
    return ok;
}

// Whether the archive ends as tar ends one, with two zero blocks: it holds only
// headers, so a cut leaves a header at its end. One that does not is unpacked,
// for tar to say what it makes of it.
bool ends_whole(const std::string &archive, off_t size) {
    const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char end[1024];
    bool zeros = size >= 1024 && size % 512 == 0 && pread(fd, end, sizeof end, size - 1024) == 1024;
    for (size_t i = 0; zeros && i < sizeof end; ++i)
        zeros = end[i] == 0;
    close(fd);
    return zeros;
}

// The saved selection, unpacked into the folder into; false when tar cannot read it.
bool unpack(const std::string &archive, const std::string &into) {
    char *from = shell_string_encode(archive.c_str());
    char *to = shell_string_encode(into.c_str());
    const bool ok =
        from && to && std::system((std::string("tar -xf ") + from + " -C " + to).c_str()) == 0;
    free(from);
    free(to);
    return ok;
}

} // namespace

std::vector<Finding> verify_image(const IsoImgInfo &info, const std::string &image, bool content,
                                  std::vector<std::string> *notes, bool *has_checksum_list) {
    std::vector<Finding> out;
    if (has_checksum_list) *has_checksum_list = false;
    const isoprofile::files::ProfileFiles files = isoprofile::files::files_of(info);
    const std::string archive = files.archive();
    struct stat saved, built;
    const bool from_snapshot = lstat(files.built_tree().c_str(), &built) == 0 &&
                               S_ISDIR(built.st_mode) &&
                               access(files.built_list().c_str(), R_OK) == 0;
    if (!from_snapshot &&
        (stat(archive.c_str(), &saved) != 0 || access(archive.c_str(), R_OK) != 0)) {
        out.push_back({true, "the profile has no saved selection (" + archive + ")"});
        return out;
    }
    // Not an image that cannot be read, but a reader that cannot be had.
    const std::string no_reader = ImageView::unavailable();
    if (!no_reader.empty()) throw Failure{kFailed, image + " cannot be read here: " + no_reader};
    Config opts = read_config(info);
    const bool compare_contents = content && ImageView::reads_contents();
    if (!ImageView::reads_contents())
        notes->push_back(std::string("read with ") + ImageView::reader_name() +
                         " (built without libisofs): Rock Ridge names and sizes, ISO 9660 sizes; "
                         "Joliet and UDF names and sizes from their records");
    const auto closing_notes = [&] {
        if (content && !compare_contents)
            notes->push_back(std::string("contents not compared: ") + ImageView::reader_name() +
                             " does not read them (built without libisofs)");
    };

    // Joliet from its own records: names exactly as written, whatever the reader
    // and the locale. UDF through libudfread.
    ViewWalk rock_ridge(image, View::RockRidge), iso9660(image, View::Iso9660);
    RecordWalk joliet(image, View::Joliet);
    UdfView udf(image);
    if (!rock_ridge.readable() || !joliet.readable() || !iso9660.readable() || !udf.readable()) {
        out.push_back({true, "the image " + image + " cannot be read (cut or damaged)"});
        closing_notes();
        return out;
    }
    // Rock Ridge and ISO 9660 are two readings of the same records: with libisofs
    // the files' sizes are taken on the Rock Ridge walk; else the ISO 9660 view is
    // walked on its own.
    std::vector<ViewState> views;
    if (rock_ridge.present() && rock_ridge.reads_names())
        views.push_back({View::RockRidge, &rock_ridge, {}, {}});
    if (joliet.present()) views.push_back({View::Joliet, &joliet, {}, {}});
    if (udf.present()) views.push_back({View::Udf, &udf, {}, {}});
    FolderWalk *sizes_from =
        ImageView::reads_contents() && !views.empty() && views[0].view == View::RockRidge
            ? &rock_ridge
            : &iso9660;

    std::unique_ptr<Comparison> c;
    std::optional<ScratchFolder> tmp;
    const auto compare = [&](const std::string &root, const struct timespec *since) {
        for (ViewState &v : views)
            v.selected.clear(), v.unselected.clear();
        c = std::make_unique<Comparison>(views, sizes_from, joliet_limit(opts.conf),
                                         compare_contents);
        return c->run(root, since);
    };
    // The build's snapshot is what the image was made from. Else the staging tree
    // is the saved selection while none of its folders changed
    // after the archive was written (every addition, removal or rename changes its
    // folder); else the archive itself is unpacked and compared.
    if (from_snapshot) {
        compare(files.built_tree(), nullptr);
    } else if (!ends_whole(archive, saved.st_size) ||
               (!compare(files.staging_tree(), &saved.st_mtim) && c->changed())) {
        tmp.emplace(info, ScratchUse::Verify);
        if (!tmp->made() || !unpack(archive, tmp->path())) {
            out.push_back({true, "the saved selection cannot be read (" + archive + ")"});
            closing_notes();
            return out;
        }
        compare(tmp->path() + "/" + info.isoImgName, nullptr);
    }
    tmp.reset();
    for (const Finding &f : c->gone)
        out.push_back(f);
    if (c->failed()) {
        out.push_back({true, "the image " + image + " cannot be read (cut or damaged)"});
        closing_notes();
        return out;
    }
    if (has_checksum_list) *has_checksum_list = c->has_checksum_list;

    // The ISO 9660 view on its own where the Rock Ridge walk did not read its sizes.
    if (sizes_from == &iso9660 && !sizes_of(iso9660, nullptr, c->had)) {
        out.push_back({true, "the image " + image + " cannot be read (cut or damaged)"});
        closing_notes();
        return out;
    }

    const ViewWalk::Selected &selected = c->selected;
    for (View view : {View::RockRidge, View::Joliet, View::Iso9660, View::Udf}) {
        const std::string name = view_name(view);
        const FolderWalk &walk = view == View::RockRidge ? static_cast<FolderWalk &>(rock_ridge)
                                 : view == View::Joliet  ? static_cast<FolderWalk &>(joliet)
                                 : view == View::Udf     ? static_cast<FolderWalk &>(udf)
                                                         : iso9660;
        if (!walk.present()) {
            notes->push_back(name + " view: the image has none (not asked for by the profile)");
            continue;
        }
        const std::string why = view == View::RockRidge ? rock_ridge.not_comparable(selected)
                                : view == View::Iso9660 ? iso9660.not_comparable(selected)
                                                        : "";
        if (!why.empty()) {
            notes->push_back(name + " view: " + why);
            continue;
        }
        if (view == View::Iso9660) {
            // genisoimage shortens ISO 9660 names and relocates deep folders:
            // compare what every reader of this view gets, the files and their sizes.
            // Empty files are left out: without Rock Ridge a relocated folder's
            // placeholder reads as one.
            if (!(c->wanted == c->had))
                out.push_back({true, name + " view: " + std::to_string(c->had.count) +
                                         " files in the image, " + std::to_string(c->wanted.count) +
                                         " selected (or their sizes differ)"});
            notes->push_back(name +
                             " view: files and sizes compared (its names are shortened; empty "
                             "files not counted)");
            continue;
        }
        for (ViewState &v : views) {
            if (v.view != view) continue;
            for (std::vector<Keyed> *side : {&v.selected, &v.unselected}) {
                std::stable_sort(side->begin(), side->end(),
                                 [](const Keyed &x, const Keyed &y) { return x.key < y.key; });
                for (Keyed &k : *side)
                    out.push_back(std::move(k.finding));
            }
        }
        if (compare_contents && view == View::RockRidge && c->large && !udf.present())
            notes->push_back("contents of files of 4 GiB or more not compared: only a UDF view "
                             "holds them whole, and the image has none");
        if (compare_contents && view == View::RockRidge)
            notes->push_back(c->whole_in_udf ? "contents compared byte for byte (Rock Ridge "
                                               "view; files of 4 GiB or more in the UDF view)"
                                             : "contents compared byte for byte (Rock Ridge view)");
    }
    closing_notes();
    return out;
}

} // namespace frontend
