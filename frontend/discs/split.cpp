// SPDX-License-Identifier: MIT
#include "split.hpp"
#include "catalogue.hpp"
#include "checksums.hpp"
#include "operations.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "selection.hpp"
#include "staging_walk.hpp"
#include "words.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace frontend {
namespace {

using isoprofile::files::files_of;

constexpr uint64_t kSector = 2048;
// Estimates only order and first-guess the packing; every disc is then sized by
// genisoimage. Per entry: its records in the ISO 9660, Joliet and UDF views and
// Rock Ridge; per folder: a sector of each view's directory.
constexpr uint64_t kEntryBytes = 600;
constexpr uint64_t kFolderBytes = 3 * kSector;

struct Node {
    std::string path;
    bool folder = false;
    uint64_t bytes = 0;  // the file's size, or everything below the folder
    uint64_t weight = 0; // estimated share of an image
    std::vector<int> children;
};

struct Tree {
    std::vector<Node> nodes;
    std::vector<int> roots;
};

Tree tree_of(const Selection &sel) {
    Tree t;
    std::map<std::string, int> index;
    for (const SelectionEntry &e : sel.entries) {
        Node n;
        n.path = e.path;
        n.folder = e.folder;
        n.bytes = e.bytes;
        const int i = static_cast<int>(t.nodes.size());
        t.nodes.push_back(n);
        index[e.path] = i;
        const size_t slash = e.path.rfind('/');
        if (slash == std::string::npos)
            t.roots.push_back(i);
        else
            t.nodes[index.at(e.path.substr(0, slash))].children.push_back(i);
    }
    // Entries come folders first, so a folder's weight is summed after its contents'.
    for (size_t i = t.nodes.size(); i-- > 0;) {
        Node &n = t.nodes[i];
        n.weight = kEntryBytes;
        if (n.folder) {
            n.weight += kFolderBytes;
            for (int c : n.children)
                n.weight += t.nodes[c].weight;
        } else {
            n.weight += (n.bytes + kSector - 1) / kSector * kSector;
        }
    }
    return t;
}

std::string item_name(const Node &n) {
    return n.folder ? n.path + "/" : n.path;
}

// A name on one line of the index: newline and backslash escaped as sha256sum does.
std::string index_escaped(const std::string &name) {
    std::string out;
    for (char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string index_text(const std::string &set_name, size_t disc, size_t discs,
                       std::vector<std::pair<std::string, size_t>> lines) {
    std::sort(lines.begin(), lines.end());
    std::string t = "Disc set: " + index_escaped(set_name) + "\n";
    t += "This is disc " + std::to_string(disc) + " of " + std::to_string(discs) + ".\n";
    t += "Each entry of the set and the disc that holds it. A folder ends in \"/\"; a folder\n"
         "larger than a disc is listed by its parts. \"\\n\" and \"\\\\\" in a name stand for\n"
         "a newline and a backslash.\n\n";
    for (const auto &l : lines)
        t += "disc " + std::to_string(l.second) + "  " + index_escaped(l.first) + "\n";
    return t;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw) {
    if (ftw->level == 0) return 0;
    return remove(path) == 0 ? 0 : -1;
}

// Empties a staging tree without following its links.
void clear_tree(const std::string &tree) {
    if (nftw(tree.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS) != 0)
        throw Failure{kFailed, "could not empty " + tree + ": " + strerror(errno)};
}

// Copies a staging tree's entry (a folder of folders and links, or a link) as it is.
void copy_entry(const std::string &from, const std::string &to) {
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        throw Failure{kMissing, from + " is gone from the staging tree"};
    if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t n = readlink(from.c_str(), &target[0], target.size());
        if (n < 0 || symlink(target.substr(0, n).c_str(), to.c_str()) != 0)
            throw Failure{kFailed,
                          "could not copy the link " + from + " to " + to + ": " + strerror(errno)};
        return;
    }
    if (!S_ISDIR(st.st_mode))
        throw Failure{kFailed, from + " is neither a folder nor a link: the staging tree "
                                      "was changed by hand"};
    if (mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
        throw Failure{kFailed, "could not make " + to + ": " + strerror(errno)};
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(from.c_str()), closedir);
    if (!d) throw Failure{kFailed, "could not read " + from + ": " + strerror(errno)};
    while (dirent *e = readdir(d.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        copy_entry(from + "/" + e->d_name, to + "/" + e->d_name);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, to.c_str(), times, 0);
}

// A part's staging tree: the items with the folders above them (modes and
// times as the source's), and the index linked at the root.
void fill_tree(const std::string &source_tree, const std::string &tree, const Tree &t,
               const std::vector<int> &items, const std::string &index_file) {
    clear_tree(tree);
    std::set<std::string> parents;
    for (int i : items) {
        const std::string &p = t.nodes[i].path;
        for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1)) {
            const std::string rel = p.substr(0, s);
            if (!parents.insert(rel).second) continue;
            struct stat st;
            if (stat((source_tree + "/" + rel).c_str(), &st) != 0 ||
                (mkdir((tree + "/" + rel).c_str(), st.st_mode & 07777) != 0 && errno != EEXIST))
                throw Failure{kFailed,
                              "could not make " + tree + "/" + rel + ": " + strerror(errno)};
        }
        copy_entry(source_tree + "/" + p, tree + "/" + p);
    }
    // Deepest first, so that no later entry changes a folder's time.
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        struct stat st;
        if (stat((source_tree + "/" + *it).c_str(), &st) != 0) continue;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        utimensat(AT_FDCWD, (tree + "/" + *it).c_str(), times, 0);
    }
    if (symlink(index_file.c_str(), (tree + "/" + kDiscIndexName).c_str()) != 0)
        throw Failure{kFailed,
                      "could not link the disc set's index into " + tree + ": " + strerror(errno)};
}

int remove_any(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path) == 0 ? 0 : -1;
}

// The folders above a selection path, shallowest first ("a", "a/b" for "a/b/c").
std::vector<std::string> parents_of(const std::string &p) {
    std::vector<std::string> out;
    for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1))
        out.push_back(p.substr(0, s));
    return out;
}

// The trial's staging tree as fill_tree would make it for one candidate disc,
// changed from the last candidate's by the items that differ only: a disc's
// rounds add or drop a few entries, and the tree of 100,000 is not made again
// each time. The folders' times are left as they come: they change no size.
class TrialTree {
  public:
    TrialTree(const std::string &source_tree, const std::string &tree, const Tree &t,
              const std::string &index_file)
        : source_(source_tree), tree_(tree), t_(t) {
        clear_tree(tree);
        if (symlink(index_file.c_str(), (tree + "/" + kDiscIndexName).c_str()) != 0)
            throw Failure{kFailed, "could not link the disc set's index into " + tree + ": " +
                                       strerror(errno)};
    }

    void hold(const std::vector<int> &items) {
        const std::set<int> wanted(items.begin(), items.end());
        for (auto it = held_.begin(); it != held_.end();) {
            if (wanted.count(*it)) {
                ++it;
                continue;
            }
            const std::string &p = t_.nodes[*it].path;
            const std::string at = tree_ + "/" + p;
            if (nftw(at.c_str(), remove_any, 32, FTW_DEPTH | FTW_PHYS) != 0)
                throw Failure{kFailed, "could not empty " + at + ": " + strerror(errno)};
            const std::vector<std::string> up = parents_of(p);
            for (auto u = up.rbegin(); u != up.rend(); ++u)
                if (--folders_[*u] == 0) {
                    folders_.erase(*u);
                    if (rmdir((tree_ + "/" + *u).c_str()) != 0)
                        throw Failure{kFailed, "could not empty " + tree_ + "/" + *u + ": " +
                                                   strerror(errno)};
                }
            it = held_.erase(it);
        }
        for (int i : items) {
            if (!held_.insert(i).second) continue;
            const std::string &p = t_.nodes[i].path;
            for (const std::string &u : parents_of(p)) {
                if (folders_[u]++ > 0) continue;
                struct stat st;
                if (stat((source_ + "/" + u).c_str(), &st) != 0 ||
                    (mkdir((tree_ + "/" + u).c_str(), st.st_mode & 07777) != 0 && errno != EEXIST))
                    throw Failure{kFailed,
                                  "could not make " + tree_ + "/" + u + ": " + strerror(errno)};
            }
            copy_entry(source_ + "/" + p, tree_ + "/" + p);
        }
    }

  private:
    const std::string source_, tree_;
    const Tree &t_;
    std::set<int> held_;
    std::map<std::string, int> folders_; // folders above the items held, and how many each
};

uint64_t image_bytes(const IsoImgInfo &info) {
    const uint64_t kb = LIB_Get_Iso_Image_Size(&info);
    if (kb == 0)
        throw Failure{kFailed, "genisoimage gave no size for " + std::string(info.isoImgName) +
                                   " (its dry run failed: run " + step(Step::Check, &info) + ")"};
    return bytes_of_kb(kb);
}

void remove_profile(const IsoImgInfo &info) {
    Catalogue cat;
    for (int i = 0; i < cat.count(); ++i)
        if (!strcmp(cat[i].profilePath, info.profilePath)) {
            LIB_Del_Iso_Image_Profile(cat.items(), cat.count_ptr(), i);
            return;
        }
}

// Profiles this split made, removed unless it ends well.
struct MadeProfiles {
    std::vector<IsoImgInfo> made;
    bool keep = false;
    ~MadeProfiles() {
        if (keep) return;
        for (const IsoImgInfo &i : made)
            remove_profile(i);
    }
};

std::string canonical(const std::string &path) {
    char *r = realpath(path.c_str(), nullptr);
    const std::string out = r ? r : path;
    free(r);
    return out;
}

Created made_like(const Options &opts, const std::string &size, const std::string &name) {
    CreateOptions o;
    o.name = name;
    if (!size.empty()) {
        o.size = size;
        o.size_given = true;
    }
    Created c = create_profile(o, nullptr, &opts.conf, opts.destination);
    const std::string tree = files_of(c.info).staging_tree();
    if (mkdir(tree.c_str(), 0777) != 0 && errno != EEXIST)
        throw Failure{kFailed, "could not make " + tree + ": " + strerror(errno)};
    return c;
}

} // namespace

std::string disc_index_text(const std::string &set_name, size_t disc, size_t discs,
                            const std::vector<std::vector<std::string>> &items) {
    std::vector<std::pair<std::string, size_t>> lines;
    for (size_t k = 0; k < items.size(); ++k)
        for (const std::string &p : items[k])
            lines.emplace_back(p, k + 1);
    return index_text(set_name, disc, discs, lines);
}

namespace {

// Recovery data of the level asked for does not fit the discs as packed.
struct NeedsRoom {};

// One packing of the discs to at most shrink bytes less than the disc each, and
// with level > 0 the recovery data planned into the room left.
SplitResult split_within(const IsoImgInfo &source, const std::string &size, bool preview, int level,
                         uint64_t shrink) {
    const std::string name(source.isoImgName, strnlen(source.isoImgName, sizeof source.isoImgName));
    const Options opts = read_options(source);
    if (!opts.ok)
        throw Failure{kMissing, std::string(source.displayName) + ": configuration unreadable"};
    if (opts.destination.empty())
        throw Failure{kMissing, std::string(source.displayName) + " has no destination folder; " +
                                    step(Step::SetDestination, &source)};
    const std::string source_tree = files_of(source).staging_tree();
    if (access(source_tree.c_str(), F_OK) != 0)
        throw Failure{kMissing, std::string(source.displayName) + " has no staging tree to split"};
    if (!isoprofile::walk_staging_tree(source_tree).confined)
        throw Failure{kMissing, "a selected file of " + std::string(source.displayName) +
                                    " is gone or was replaced by a folder or a link: run " +
                                    step(Step::Check, &source) + " first"};
    const Selection sel = read_selection(source, "");
    const Tree t = tree_of(sel);
    if (t.roots.empty())
        throw Failure{kNothingSelected, std::string(source.displayName) + " selects nothing"};
    for (int r : t.roots)
        if (strcasecmp(t.nodes[r].path.c_str(), kDiscIndexName) == 0 ||
            (level > 0 && strcasecmp(t.nodes[r].path.c_str(), kRecoveryFolder) == 0))
            throw Failure{kFailed, "the selection holds " + t.nodes[r].path +
                                       " at its root, the name of the disc set's index or "
                                       "recovery data: rename it first (" +
                                       step(Step::Rename) + ")"};

    SplitResult r;
    r.preview = preview;
    int size_class = opts.conf.lmtSize;
    if (size == "cd") size_class = ISOPROFILE_SIZE_CD;
    if (size == "dvd") size_class = ISOPROFILE_SIZE_DVD;
    if (size == "dvd-dl") size_class = ISOPROFILE_SIZE_DVD_DL;
    r.disc = size_class_word(size_class);
    r.disc_bytes = bytes_of_kb(LIB_ISO_Image_Num_2_Limit_Size(size_class));
    const uint64_t capacity = r.disc_bytes > shrink ? r.disc_bytes - shrink : 0;

    // The part names, refused before anything is made when a profile has one.
    Catalogue cat;
    auto part_name = [&](size_t k, size_t n) {
        return name + " " + std::to_string(k) + " of " + std::to_string(n);
    };

    // A private profile with the source's options whose tree holds one candidate
    // disc at a time, sized by genisoimage's dry run.
    MadeProfiles scratch;
    const Created trial = made_like(opts, size, name + " split trial " + std::to_string(getpid()));
    scratch.made.push_back(trial.info);
    const std::string trial_tree = files_of(trial.info).staging_tree();
    const std::string trial_index = canonical(files_of(trial.info).dir) + "/" +
                                    trial.info.isoImgName + isoprofile::files::kDiscIndexSuffix;

    // The index as long as it can become (every entry a line of its own, up to 999
    // discs): a smaller file never makes an image larger, so a disc sized with it
    // fits with the real one.
    // The whole selection's image is sized beside the planning; a failure of its
    // dry run is the one said, as when it came before the planning.
    EstimateInBackground whole(source);
    {
        std::vector<std::pair<std::string, size_t>> lines;
        for (const Node &node : t.nodes)
            lines.emplace_back(item_name(node), 999);
        replace_text_file(trial_index, index_text(name, 999, 999, lines));
    }
    std::unique_ptr<TrialTree> trial_fill;
    auto measure = [&](const std::vector<int> &items) {
        try {
            if (!trial_fill)
                trial_fill = std::make_unique<TrialTree>(source_tree, trial_tree, t, trial_index);
            trial_fill->hold(items);
            return image_bytes(trial.info);
        } catch (const Failure &) {
            whole.get();
            throw;
        }
    };

    // The image of nothing but the index: the fixed part.
    const uint64_t base = measure({});
    const uint64_t room = capacity > base ? capacity - base : 0;

    // Folders larger than a disc are split along their entries; a file larger
    // than a disc is the one thing no split can place.
    std::vector<int> pending, stack(t.roots.rbegin(), t.roots.rend());
    auto too_big = [&](const Node &n) {
        whole.get();
        const SizesApart f = human_bytes_apart(n.bytes, capacity);
        return Failure{kTooBig, n.path + " (" + f.first + ") is larger than a " + r.disc + " (" +
                                    f.second + "): no disc can hold it; " + step(Step::Remove) +
                                    " or " + step(Step::LargerDisc)};
    };
    auto place_or_split = [&](int i, std::vector<int> &into) {
        const Node &n = t.nodes[i];
        if (n.weight <= room) {
            into.push_back(i);
        } else if (n.folder && !n.children.empty()) {
            for (auto c = n.children.rbegin(); c != n.children.rend(); ++c)
                stack.push_back(*c);
        } else {
            throw too_big(n);
        }
    };
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        place_or_split(i, pending);
    }

    // First fit of whole top-level entries in name order, for comparison.
    {
        std::vector<uint64_t> used;
        for (int i : t.roots) {
            const uint64_t w = t.nodes[i].weight;
            if (w > room) {
                ++r.first_fit_left_out;
                continue;
            }
            auto b =
                std::find_if(used.begin(), used.end(), [&](uint64_t u) { return u + w <= room; });
            if (b == used.end())
                used.push_back(w);
            else
                *b += w;
        }
        r.first_fit_discs = used.size();
    }

    // Disc by disc: the largest entries that fit the room left, then the disc
    // sized by genisoimage; its error against the estimate moves the budget, and
    // entries come off the end while it is over.
    auto by_weight = [&](int a, int b) {
        if (t.nodes[a].weight != t.nodes[b].weight) return t.nodes[a].weight > t.nodes[b].weight;
        return t.nodes[a].path < t.nodes[b].path;
    };
    std::vector<std::vector<int>> bins;
    std::vector<uint64_t> bin_bytes;
    while (!pending.empty()) {
        std::sort(pending.begin(), pending.end(), by_weight);
        std::vector<int> bin, fit;
        uint64_t est = 0, budget = room, fit_bytes = 0;
        bool resplit = false;
        for (int round = 0; round < 24 && !resplit; ++round) {
            std::set<int> in(bin.begin(), bin.end());
            bool added = false;
            for (int i : pending)
                if (!in.count(i) && est + t.nodes[i].weight <= budget) {
                    bin.push_back(i);
                    est += t.nodes[i].weight;
                    added = true;
                }
            if (bin.empty()) bin.push_back(pending.front()), est = t.nodes[pending.front()].weight;
            if (!added && !fit.empty() && bin == fit) break;
            const uint64_t s = measure(bin);
            if (s <= capacity) {
                fit = bin;
                fit_bytes = s;
                budget = est + (capacity - s);
                continue;
            }
            if (bin.size() == 1) {
                // One entry larger than a disc as genisoimage sizes it.
                const int i = bin.front();
                const Node &n = t.nodes[i];
                if (!n.folder || n.children.empty()) throw too_big(n);
                pending.erase(std::find(pending.begin(), pending.end(), i));
                for (auto c = n.children.rbegin(); c != n.children.rend(); ++c)
                    stack.push_back(*c);
                while (!stack.empty()) {
                    const int c = stack.back();
                    stack.pop_back();
                    pending.push_back(c); // sized again as a disc of its own if need be
                }
                resplit = true;
                break;
            }
            const uint64_t over = s - capacity;
            budget = est > over ? est - over : 0;
            while (bin.size() > 1 && est > budget) {
                est -= t.nodes[bin.back()].weight;
                bin.pop_back();
            }
        }
        if (resplit) continue;
        if (fit.empty()) {
            // The rounds ended over the disc: entries come off until it fits.
            while (!bin.empty()) {
                bin.pop_back();
                if (bin.empty()) break;
                const uint64_t s = measure(bin);
                if (s <= capacity) {
                    fit = bin;
                    fit_bytes = s;
                    break;
                }
            }
            if (fit.empty()) throw too_big(t.nodes[pending.front()]);
        }
        for (int i : fit)
            pending.erase(std::find(pending.begin(), pending.end(), i));
        bins.push_back(fit);
        bin_bytes.push_back(fit_bytes);
    }

    r.selection_image_bytes = whole.get().image_bytes;
    // The recovery data in the room each disc has left.
    std::vector<std::vector<SetFile>> set_files;
    if (level > 0 && bins.size() > 1) {
        std::vector<SetFile> all;
        for (int root : t.roots)
            set_files_below(source_tree, t.nodes[root].path, &all);
        const uint64_t reserve = recovery_reserve(all, 999);
        const uint64_t most = r.disc_bytes > reserve ? r.disc_bytes - reserve : 0;
        set_files.assign(bins.size(), {});
        std::vector<uint64_t> rooms;
        for (size_t k = 0; k < bins.size(); ++k) {
            for (int i : bins[k])
                set_files_below(source_tree, t.nodes[i].path, &set_files[k]);
            rooms.push_back(most > bin_bytes[k] ? most - bin_bytes[k] : 0);
        }
        r.recovery = plan_recovery(level, set_files, rooms, most > base ? most - base : 0);
        if (!r.recovery.feasible) throw NeedsRoom{};
    }

    if (bins.size() <= 1) {
        // Fits one disc: nothing is made.
        r.selection_image_bytes = bin_bytes.empty() ? base : bin_bytes.front();
        return r;
    }

    const size_t n = bins.size();
    // The parts, and the recovery disc when the set needs one.
    const size_t made_n = n + (r.recovery.extra_disc ? 1 : 0);
    auto disc_name = [&](size_t k) { return k < n ? part_name(k + 1, n) : name + " recovery"; };
    std::vector<std::string> disc_names;
    for (size_t k = 0; k < made_n; ++k)
        disc_names.push_back(disc_name(k));
    for (const std::string &d : disc_names)
        for (int i = 0; i < cat.count(); ++i)
            if (d == cat[i].isoImgName)
                throw Failure{kFailed, "a profile named \"" + d +
                                           "\" exists already: delete it or rename the set's "
                                           "profile first"};

    std::vector<std::vector<std::string>> names(n);
    for (size_t k = 0; k < n; ++k) {
        std::sort(bins[k].begin(), bins[k].end(),
                  [&](int a, int b) { return t.nodes[a].path < t.nodes[b].path; });
        for (int i : bins[k])
            names[k].push_back(item_name(t.nodes[i]));
    }
    const bool with_recovery = r.recovery.feasible;
    auto share = [&](size_t k) {
        return with_recovery ? r.recovery.volumes[k] * r.recovery.volume_bytes : 0;
    };
    if (preview) {
        // With recovery data: the disc's figure plus everything recovery adds, at most.
        std::vector<SetFile> all;
        for (const auto &d : set_files)
            all.insert(all.end(), d.begin(), d.end());
        const uint64_t reserve = with_recovery ? recovery_reserve(all, made_n) : 0;
        for (size_t k = 0; k < made_n; ++k) {
            SplitDisc d;
            d.name = disc_name(k);
            d.recovery_only = k >= n;
            d.recovery_bytes = share(k);
            d.image_bytes =
                std::min(r.disc_bytes, (k < n ? bin_bytes[k] : base) + reserve + share(k));
            if (k < n) d.items = names[k];
            r.discs.push_back(d);
        }
        return r;
    }
    std::string store;
    std::vector<std::vector<std::string>> volumes(made_n);
    if (with_recovery) {
        r.set_id = new_set_id();
        store = canonical(files_of(trial.info).dir) + "/recovery";
        if (mkdir(store.c_str(), 0755) != 0)
            throw Failure{kFailed, "could not make " + store + ": " + strerror(errno)};
        std::vector<SetFile> all;
        for (const auto &d : set_files)
            all.insert(all.end(), d.begin(), d.end());
        volumes = make_recovery_data(r.recovery, source_tree, all, store);
    }
    const std::string recovery_text =
        with_recovery ? recovery_index_text(r.recovery, r.set_id, disc_names) : "";
    MadeProfiles parts;
    for (size_t k = 0; k < made_n; ++k) {
        const Created c = made_like(opts, size, disc_name(k));
        parts.made.push_back(c.info);
        inherit_checksums_setting(source, c.info);
        const auto files = files_of(c.info);
        const std::string index =
            canonical(files.dir) + "/" + files.name + isoprofile::files::kDiscIndexSuffix;
        std::string text = disc_index_text(name, k < n ? k + 1 : 1, n, names);
        if (k >= n)
            text.replace(text.find("This is disc 1 of "),
                         std::string("This is disc 1 of " + std::to_string(n) + ".").size(),
                         "This is the set's recovery disc: discs 1 to " + std::to_string(n) +
                             " hold its files.");
        replace_text_file(index, text + recovery_text);
        fill_tree(source_tree, files.staging_tree(), t, k < n ? bins[k] : std::vector<int>{},
                  index);
        if (with_recovery)
            place_recovery_data(store, volumes[k], canonical(files.dir) + "/" + files.name,
                                files.staging_tree());
        if (LIB_Save_Iso_Image_Vpath(&c.info) != 0)
            throw Failure{kFailed, "the selection of " + disc_name(k) +
                                       " could not be saved (the volume is full or not "
                                       "writable); no part was kept"};
        SplitDisc d;
        d.name = disc_name(k);
        d.info = c.info;
        d.image_bytes = image_bytes(c.info);
        if (d.image_bytes > r.disc_bytes)
            throw Failure{kFailed, disc_name(k) + " came out at " + human_bytes(d.image_bytes) +
                                       ", larger than a " + r.disc + "; no part was kept"};
        if (k < n) d.items = names[k];
        d.recovery_only = k >= n;
        d.recovery_bytes = share(k);
        r.discs.push_back(d);
    }
    if (with_recovery)
        keep_set_index(opts.destination, r.set_id,
                       disc_index_text(name, 1, n, names) + recovery_text, set_files, disc_names,
                       store + "/" + kSetSumsName, store + "/" + kRecoveryIndexName);
    parts.keep = true;
    return r;
}

} // namespace

SplitResult split_profile(const IsoImgInfo &source, const std::string &size, bool preview,
                          int recovery) {
    const int level = recovery < 0 ? recovery_setting(source) : recovery;
    if (level <= 0) return split_within(source, size, preview, 0, 0);
    // The discs are packed leaving room for every disc's share of the index and
    // the set's list; where the recovery data then does not fit, even with an
    // extra disc, with a fifth less each time, down to about half a disc.
    std::vector<SetFile> all;
    set_files_below(files_of(source).staging_tree(), "", &all);
    uint64_t shrink = recovery_reserve(all, 999);
    const uint64_t disc = bytes_of_kb(
        LIB_ISO_Image_Num_2_Limit_Size(size == "cd"       ? ISOPROFILE_SIZE_CD
                                       : size == "dvd"    ? ISOPROFILE_SIZE_DVD
                                       : size == "dvd-dl" ? ISOPROFILE_SIZE_DVD_DL
                                                          : read_options(source).conf.lmtSize));
    for (int attempt = 0;; ++attempt) {
        try {
            return split_within(source, size, preview, level, shrink);
        } catch (const NeedsRoom &) {
        } catch (const Failure &f) {
            if (attempt == 0 || f.status != kTooBig) throw;
        }
        if (attempt == 3)
            throw Failure{kFailed, "recovery data of level " + std::to_string(level) + " (any " +
                                       std::to_string(level) +
                                       " discs lost) does not fit this set even on discs about "
                                       "half full: choose a lower level"};
        shrink += (disc - shrink) / 5;
    }
}

nlohmann::json split_json(const SplitResult &r) {
    nlohmann::json discs = nlohmann::json::array();
    for (const SplitDisc &d : r.discs) {
        nlohmann::json j{{"imageBytes", d.image_bytes}};
        if (!r.preview) j["id"] = std::to_string(d.info.profileId);
        put_name(j, "name", d.name);
        nlohmann::json items = nlohmann::json::array();
        for (const std::string &i : d.items) {
            nlohmann::json e;
            put_name(e, "path", i);
            items.push_back(e);
        }
        j["items"] = items;
        if (r.recovery.feasible) {
            j["recoveryOnly"] = d.recovery_only;
            j["recoveryBytes"] = d.recovery_bytes;
        }
        discs.push_back(j);
    }
    nlohmann::json out{{"preview", r.preview},
                       {"sizeClass", r.disc},
                       {"sizeClassBytes", r.disc_bytes},
                       {"discs", discs},
                       {"firstFitDiscs", r.first_fit_discs},
                       {"firstFitLeftOut", r.first_fit_left_out}};
    if (r.recovery.feasible)
        out["recovery"] = {{"level", r.recovery.level},
                           {"extraDisc", r.recovery.extra_disc},
                           {"blockBytes", r.recovery.block_bytes},
                           {"recoveryBytes", r.recovery.recovery_bytes()},
                           {"setId", r.set_id}};
    return out;
}

} // namespace frontend
