// SPDX-License-Identifier: MIT
#include "split.hpp"
#include "catalogue.hpp"
#include "checksums.hpp"
#include "iso_sizer.hpp"
#include "operations.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "selection.hpp"
#include "split_plan.hpp"
#include "staging_walk.hpp"
#include "utf8.hpp"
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
#include <unordered_set>

namespace frontend {
namespace {

using isoprofile::files::files_of;

// The selection as the plan sees it.
PlanTree plan_tree_of(const Selection &sel) {
    PlanTree t;
    for (const SelectionEntry &e : sel.entries)
        t.add(e.path, e.folder, e.bytes);
    t.finish();
    return t;
}

std::string item_name(const PlanNode &n) {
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
void fill_tree(const std::string &source_tree, const std::string &tree, const PlanTree &t,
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
    TrialTree(const std::string &source_tree, const std::string &tree, const PlanTree &t,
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
    const PlanTree &t_;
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

// What a split reads of its source profile.
struct Source {
    std::string name; // the image name, the set's name
    Options opts;
    std::string tree; // the staging tree
};

Source splittable(const IsoImgInfo &source) {
    Source s;
    s.name.assign(source.isoImgName, strnlen(source.isoImgName, sizeof source.isoImgName));
    s.opts = read_options(source);
    if (!s.opts.ok)
        throw Failure{kMissing, std::string(source.displayName) + ": configuration unreadable"};
    if (s.opts.destination.empty())
        throw Failure{kMissing, std::string(source.displayName) + " has no destination folder; " +
                                    step(Step::SetDestination, &source)};
    s.tree = files_of(source).staging_tree();
    if (access(s.tree.c_str(), F_OK) != 0)
        throw Failure{kMissing, std::string(source.displayName) + " has no staging tree to split"};
    if (!isoprofile::walk_staging_tree(s.tree).confined)
        throw Failure{kMissing, "a selected file of " + std::string(source.displayName) +
                                    " is gone or was replaced by a folder or a link: run " +
                                    step(Step::Check, &source) + " first"};
    return s;
}

void refuse_reserved_names(const IsoImgInfo &source, const PlanTree &t, int level) {
    if (t.roots.empty())
        throw Failure{kNothingSelected, std::string(source.displayName) + " selects nothing"};
    for (int r : t.roots)
        if (strcasecmp(t.nodes[r].path.c_str(), kDiscIndexName) == 0 ||
            (level > 0 && strcasecmp(t.nodes[r].path.c_str(), kRecoveryFolder) == 0))
            throw Failure{kFailed, "the selection holds " + t.nodes[r].path +
                                       " at its root, the name of the disc set's index or "
                                       "recovery data: rename it first (" +
                                       step(Step::Rename) + ")"};
}

// The index as long as it can become (every entry a line of its own, up to 999
// discs): a smaller file never makes an image larger, so a disc sized with it
// fits with the real one.
std::string longest_index_text(const std::string &name, const PlanTree &t) {
    std::vector<std::pair<std::string, size_t>> lines;
    lines.reserve(t.nodes.size());
    for (const PlanNode &node : t.nodes)
        lines.emplace_back(item_name(node), 999);
    return index_text(name, 999, 999, std::move(lines));
}

// Each candidate disc sized by genisoimage's dry run, in a private profile with
// the source's options whose tree holds one candidate at a time: for links kept
// as links, which the arithmetic does not count.
class DryRunSizer : public DiscSizer {
  public:
    DryRunSizer(const Source &src, const std::string &size, const PlanTree &t,
                const std::string &index)
        : trial_(made_like(src.opts, size, src.name + " split trial " + std::to_string(getpid()))) {
        scratch_.made.push_back(trial_.info);
        const auto files = files_of(trial_.info);
        const std::string index_file = canonical(files.dir) + "/" + trial_.info.isoImgName +
                                       isoprofile::files::kDiscIndexSuffix;
        replace_text_file(index_file, index);
        tree_ = std::make_unique<TrialTree>(src.tree, files.staging_tree(), t, index_file);
    }
    uint64_t image_bytes(const std::vector<int> &items) override {
        tree_->hold(items);
        return frontend::image_bytes(trial_.info);
    }

  private:
    MadeProfiles scratch_; // declared first: the profile goes after its tree
    Created trial_;
    std::unique_ptr<TrialTree> tree_;
};

bool links_followed(const IsoImgConf &conf) {
    return strstr(conf.link, "-f") != nullptr;
}

Failure too_big(const PlanNode &n, uint64_t capacity, const std::string &disc) {
    const SizesApart f = human_bytes_apart(n.bytes, capacity);
    return Failure{kTooBig, n.path + " (" + f.first + ") is larger than a " + disc + " (" +
                                f.second + "): no disc can hold it; " + step(Step::Remove) +
                                " or " + step(Step::LargerDisc)};
}

// Names genisoimage stops at, which no arithmetic sizes: bytes that are not
// UTF-8 where names are read as UTF-8, and names of one folder whose Joliet
// forms are the same (cut at the length limit or at a character outside the
// basic plane, with the characters Joliet cannot hold as "_").
bool names_genisoimage_may_refuse(const PlanTree &t, const IsoImgConf &conf) {
    const bool utf8 = strcasestr(conf.jolietCharset, "utf-8") != nullptr;
    const size_t limit = conf.jolietLong[0] ? 103 : 64;
    std::unordered_set<std::string> seen;
    for (const PlanNode &n : t.nodes) {
        if (utf8 && !isoprofile::valid_utf8(n.name)) return true;
        std::string key = std::to_string(n.parent) + "/";
        size_t units = 0;
        for (size_t at = 0; at < n.name.size() && units < limit;) {
            unsigned cp = 0;
            const size_t len = utf8 ? isoprofile::utf8_decode(n.name, at, &cp) : 1;
            if (len == 0 || cp > 0xFFFF) break;
            const char c = n.name[at];
            key += strchr("*:;?\\", c) && len == 1 ? std::string("_") : n.name.substr(at, len);
            at += len;
            ++units;
        }
        if (!seen.insert(std::move(key)).second) return true;
    }
    return false;
}

SplitPlan pack(const Source &src, const std::string &size, const PlanTree &t, uint64_t capacity,
               const std::string &disc) {
    const std::string index = longest_index_text(src.name, t);
    try {
        if (links_followed(src.opts.conf)) {
            IsoBoundSizer sizer(t, {{kDiscIndexName, index.size()}});
            return plan_split(t, capacity, sizer);
        }
        DryRunSizer sizer(src, size, t, index);
        return plan_split(t, capacity, sizer);
    } catch (const EntryTooBig &e) {
        throw too_big(t.nodes[e.node], capacity, disc);
    }
}

// Whether the selection's own image fits the disc, with its size from one dry
// run: asked when the plan needs one disc, or more by the sizer's bounds while
// the files' data alone would fit.
bool fits_one(const IsoImgInfo &source, const PlanTree &t, const SplitPlan &plan, uint64_t capacity,
              uint64_t *image) {
    if (plan.discs.size() > 1) {
        uint64_t data = 0;
        for (const PlanNode &n : t.nodes)
            if (!n.folder) data += (n.bytes + 2047) / 2048 * 2048;
        if (data > capacity) return false;
    }
    *image = estimate_profile(source).image_bytes;
    return plan.discs.size() <= 1 || *image <= capacity;
}

// A set as the plan makes it: its discs' names and entries, and their files.
struct DiscSet {
    std::string name;
    size_t parts = 0;                            // discs of entries
    std::vector<std::string> disc_names;         // every disc, the recovery disc last
    std::vector<std::vector<std::string>> items; // each part's entries, by name
    std::vector<std::vector<SetFile>> files;     // each part's files, with recovery data
};

// The recovery data in the room each disc has left; throws NeedsRoom.
RecoveryPlan recovery_for(int level, const Source &src, const PlanTree &t, const SplitPlan &plan,
                          uint64_t disc_bytes, DiscSet *set) {
    std::vector<SetFile> all;
    for (int root : t.roots)
        set_files_below(src.tree, t.nodes[root].path, &all);
    const uint64_t reserve = recovery_reserve(all, 999);
    const uint64_t most = disc_bytes > reserve ? disc_bytes - reserve : 0;
    set->files.assign(plan.discs.size(), {});
    std::vector<uint64_t> rooms;
    for (size_t k = 0; k < plan.discs.size(); ++k) {
        for (int i : plan.discs[k])
            set_files_below(src.tree, t.nodes[i].path, &set->files[k]);
        rooms.push_back(most > plan.disc_bytes[k] ? most - plan.disc_bytes[k] : 0);
    }
    const uint64_t base = plan.base_bytes;
    RecoveryPlan rec = plan_recovery(level, set->files, rooms, most > base ? most - base : 0);
    if (!rec.feasible) throw NeedsRoom{};
    return rec;
}

std::vector<SetFile> all_files(const DiscSet &set) {
    std::vector<SetFile> all;
    for (const auto &d : set.files)
        all.insert(all.end(), d.begin(), d.end());
    return all;
}

uint64_t recovery_share(const SplitResult &r, size_t k) {
    return r.recovery.feasible ? r.recovery.volumes[k] * r.recovery.volume_bytes : 0;
}

// A preview's discs: each disc's figure as the plan sized it, plus everything
// recovery data adds, at most.
void preview_discs(const DiscSet &set, const SplitPlan &plan, SplitResult *r) {
    const uint64_t reserve =
        r->recovery.feasible ? recovery_reserve(all_files(set), set.disc_names.size()) : 0;
    for (size_t k = 0; k < set.disc_names.size(); ++k) {
        SplitDisc d;
        d.name = set.disc_names[k];
        d.recovery_only = k >= set.parts;
        d.recovery_bytes = recovery_share(*r, k);
        const uint64_t bytes = k < set.parts ? plan.disc_bytes[k] : plan.base_bytes;
        d.image_bytes = std::min(r->disc_bytes, bytes + reserve + d.recovery_bytes);
        if (k < set.parts) d.items = set.items[k];
        r->discs.push_back(d);
    }
}

// The parts made as profiles, each sized by genisoimage; none is kept unless all are.
void make_parts(const IsoImgInfo &source, const Source &src, const std::string &size,
                const PlanTree &t, const SplitPlan &plan, const DiscSet &set, SplitResult *r) {
    const size_t n = set.parts;
    const bool with_recovery = r->recovery.feasible;
    // The trial profile's directory keeps the recovery data while the parts are made.
    std::string store;
    std::vector<std::vector<std::string>> volumes(set.disc_names.size());
    MadeProfiles scratch;
    if (with_recovery) {
        r->set_id = new_set_id();
        const Created holder =
            made_like(src.opts, size, src.name + " split trial " + std::to_string(getpid()));
        scratch.made.push_back(holder.info);
        store = canonical(files_of(holder.info).dir) + "/recovery";
        if (mkdir(store.c_str(), 0755) != 0)
            throw Failure{kFailed, "could not make " + store + ": " + strerror(errno)};
        volumes = make_recovery_data(r->recovery, src.tree, all_files(set), store);
    }
    const std::string recovery_text =
        with_recovery ? recovery_index_text(r->recovery, r->set_id, set.disc_names) : "";
    MadeProfiles parts;
    for (size_t k = 0; k < set.disc_names.size(); ++k) {
        const std::string &disc_name = set.disc_names[k];
        const Created c = made_like(src.opts, size, disc_name);
        parts.made.push_back(c.info);
        inherit_checksums_setting(source, c.info);
        const auto files = files_of(c.info);
        const std::string index =
            canonical(files.dir) + "/" + files.name + isoprofile::files::kDiscIndexSuffix;
        std::string text = disc_index_text(src.name, k < n ? k + 1 : 1, n, set.items);
        if (k >= n)
            text.replace(text.find("This is disc 1 of "),
                         std::string("This is disc 1 of " + std::to_string(n) + ".").size(),
                         "This is the set's recovery disc: discs 1 to " + std::to_string(n) +
                             " hold its files.");
        replace_text_file(index, text + recovery_text);
        fill_tree(src.tree, files.staging_tree(), t, k < n ? plan.discs[k] : std::vector<int>{},
                  index);
        if (with_recovery)
            place_recovery_data(store, volumes[k], canonical(files.dir) + "/" + files.name,
                                files.staging_tree());
        if (LIB_Save_Iso_Image_Vpath(&c.info) != 0)
            throw Failure{kFailed, "the selection of " + disc_name +
                                       " could not be saved (the volume is full or not "
                                       "writable); no part was kept"};
        SplitDisc d;
        d.name = disc_name;
        d.info = c.info;
        d.image_bytes = estimate_profile(c.info).image_bytes;
        if (d.image_bytes > r->disc_bytes)
            throw Failure{kFailed, disc_name + " came out at " + human_bytes(d.image_bytes) +
                                       ", larger than a " + r->disc + "; no part was kept"};
        if (k < n) d.items = set.items[k];
        d.recovery_only = k >= n;
        d.recovery_bytes = recovery_share(*r, k);
        r->discs.push_back(d);
    }
    if (with_recovery)
        keep_set_index(src.opts.destination, r->set_id,
                       disc_index_text(src.name, 1, n, set.items) + recovery_text, set.files,
                       set.disc_names, store + "/" + kSetSumsName,
                       store + "/" + kRecoveryIndexName);
    parts.keep = true;
}

// One packing of the discs to at most shrink bytes less than the disc each, and
// with level > 0 the recovery data planned into the room left.
SplitResult split_within(const IsoImgInfo &source, const std::string &size, bool preview, int level,
                         uint64_t shrink) {
    const Source src = splittable(source);
    const PlanTree t = plan_tree_of(read_selection(source, ""));
    refuse_reserved_names(source, t, level);

    SplitResult r;
    r.preview = preview;
    int size_class = src.opts.conf.lmtSize;
    if (size == "cd") size_class = ISOPROFILE_SIZE_CD;
    if (size == "dvd") size_class = ISOPROFILE_SIZE_DVD;
    if (size == "dvd-dl") size_class = ISOPROFILE_SIZE_DVD_DL;
    r.disc = size_class_word(size_class);
    r.disc_bytes = bytes_of_kb(LIB_ISO_Image_Num_2_Limit_Size(size_class));
    const uint64_t capacity = r.disc_bytes > shrink ? r.disc_bytes - shrink : 0;

    // genisoimage's own words for a selection it would stop at.
    if (names_genisoimage_may_refuse(t, src.opts.conf)) estimate_profile(source);
    const SplitPlan plan = pack(src, size, t, capacity, r.disc);
    r.first_fit_discs = plan.first_fit_discs;
    r.first_fit_left_out = plan.first_fit_left_out;
    if (fits_one(source, t, plan, capacity, &r.selection_image_bytes)) return r; // nothing made

    DiscSet set;
    set.name = src.name;
    set.parts = plan.discs.size();
    if (level > 0) r.recovery = recovery_for(level, src, t, plan, r.disc_bytes, &set);
    const size_t n = set.parts;
    for (size_t k = 0; k < n; ++k)
        set.disc_names.push_back(src.name + " " + std::to_string(k + 1) + " of " +
                                 std::to_string(n));
    if (r.recovery.extra_disc) set.disc_names.push_back(src.name + " recovery");
    // The part names, refused before anything is made when a profile has one.
    Catalogue cat;
    for (const std::string &d : set.disc_names)
        for (int i = 0; i < cat.count(); ++i)
            if (d == cat[i].isoImgName)
                throw Failure{kFailed, "a profile named \"" + d +
                                           "\" exists already: delete it or rename the set's "
                                           "profile first"};
    for (std::vector<int> disc : plan.discs) {
        std::sort(disc.begin(), disc.end(),
                  [&](int a, int b) { return t.nodes[a].path < t.nodes[b].path; });
        set.items.emplace_back();
        for (int i : disc)
            set.items.back().push_back(item_name(t.nodes[i]));
    }
    if (preview)
        preview_discs(set, plan, &r);
    else
        make_parts(source, src, size, t, plan, set, &r);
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
