// SPDX-License-Identifier: MIT
#include "split_maker.hpp"
#include "checksums.hpp"
#include "operations.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "words.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace frontend {
namespace {

using isoprofile::files::files_of;

// The walk's callback: the root (level 0) is kept so the tree can be filled again, and the -1 of a
// failed removal stops the walk and makes nftw return it.
int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw) {
    if (ftw->level == 0) return 0;
    return remove(path) == 0 ? 0 : -1;
}

// Empties a staging tree without following its links.
void clear_tree(const std::string &tree) {
    // FTW_DEPTH visits a folder after its contents, which remove() needs, since it deletes only
    // empty folders. The tree must exist: nftw fails on a missing root.
    if (nftw(tree.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS) != 0)
        throw Failure{kFailed, "could not empty " + tree + ": " + strerror(errno)};
}

// Copies a staging tree's entry (a folder of folders and links, or a link) as it is.
void copy_entry(const std::string &from, const std::string &to) {
    struct stat st;
    // lstat describes the link itself, so a link whose target is gone is still copied.
    if (lstat(from.c_str(), &st) != 0)
        throw Failure{kMissing, from + " is gone from the staging tree"};
    if (S_ISLNK(st.st_mode)) {
        std::string target(4096, '\0');
        const ssize_t n = readlink(from.c_str(), &target[0], target.size());
        // readlink writes no terminating null, so n cuts the buffer to the target's length; n < 0
        // is tested first, before it could be used as a length.
        if (n < 0 || symlink(target.substr(0, n).c_str(), to.c_str()) != 0)
            throw Failure{kFailed,
                          "could not copy the link " + from + " to " + to + ": " + strerror(errno)};
        return;
    }
    if (!S_ISDIR(st.st_mode))
        throw Failure{kFailed, from + " is neither a folder nor a link: the staging tree "
                                      "was changed by hand"};
    // A folder that is already there is accepted, as it may have been made earlier as the parent
    // of another item.
    if (mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
        throw Failure{kFailed, "could not make " + to + ": " + strerror(errno)};
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(from.c_str()), closedir);
    if (!d) throw Failure{kFailed, "could not read " + from + ": " + strerror(errno)};
    while (dirent *e = readdir(d.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        copy_entry(from + "/" + e->d_name, to + "/" + e->d_name);
    }
    // Set only once the children are in place, since adding an entry changes the folder's
    // modification time. The values come from the lstat made before the folder was read. The
    // result is not checked: a time that cannot be set does not stop the copy.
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
        // Cuts the path at each slash, so "a/b/c" gives "a" and then "a/b", never the item itself;
        // an item without a slash gives no parent.
        for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1)) {
            const std::string rel = p.substr(0, s);
            // Items share parents: the set lets each folder be made once, and keeps the list for
            // the times set below.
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
    // Linked after the copies, so an entry already at the root under the index's name makes
    // symlink fail, and the part with it. Only the root's own time changes here, and that one is
    // not restored.
    if (symlink(index_file.c_str(), (tree + "/" + kDiscIndexName).c_str()) != 0)
        throw Failure{kFailed,
                      "could not link the disc set's index into " + tree + ": " + strerror(errno)};
}

// Unlike remove_entry, this removes the starting path too, so a dropped item disappears whole,
// whether it is a folder or a single link.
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

    // Brings the tree from the items held to the items asked for. With {3, 5} held and {5, 8}
    // asked, 3 is deleted, 5 is left untouched and 8 is copied from the source tree.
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
            // Deepest first, because rmdir takes only an empty folder. With "a/b/x" and "a/y"
            // held, the counts are a = 2 and a/b = 1: dropping "a/b/x" brings a/b to 0 and removes
            // it, while a stays with 1.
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
            // An index that is already held, or given twice, is passed over, so its parents are
            // counted once per item and the counts match what the removal above takes off.
            if (!held_.insert(i).second) continue;
            const std::string &p = t_.nodes[i].path;
            for (const std::string &u : parents_of(p)) {
                // Counts this item in every folder above it; only the item that raises a count
                // from 0 makes the folder. Parents come shallowest first, so mkdir finds the level
                // above in place.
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
    // Held by reference: the plan's tree must outlive this object, and its node numbers must not
    // change, as held_ stores them between calls.
    const PlanTree &t_;
    std::set<int> held_;
    std::map<std::string, int> folders_; // folders above the items held, and how many each
};

// Sizes what the profile's staging tree holds at the moment of the call, so the tree must be
// filled first. The library answers in kilobytes, with 0 taken as failure.
uint64_t image_bytes(const IsoImgInfo &info) {
    const uint64_t kb = LIB_Get_Iso_Image_Size(&info);
    if (kb == 0)
        throw Failure{kFailed, "genisoimage gave no size for " + std::string(info.isoImgName) +
                                   " (its dry run failed: run " + step(Step::Check, &info) + ")"};
    return bytes_of_kb(kb);
}

void remove_profile(const IsoImgInfo &info) {
    Catalogue cat;
    // Looked up by path in a freshly loaded catalogue, since deletion needs the profile's present
    // index. A profile that is not listed is passed over silently.
    for (int i = 0; i < cat.count(); ++i)
        if (!strcmp(cat[i].profilePath, info.profilePath)) {
            LIB_Del_Iso_Image_Profile(cat.items(), cat.count_ptr(), i);
            return;
        }
}

// Profiles this split made, removed unless it ends well.
struct MadeProfiles {
    std::vector<IsoImgInfo> made;
    // False until the owner sets it, so an exception that unwinds the stack removes the profiles.
    // The scratch holders never set it, and theirs go in any case.
    bool keep = false;
    ~MadeProfiles() {
        if (keep) return;
        for (const IsoImgInfo &i : made)
            remove_profile(i);
    }
};

// Gives an absolute path with links resolved, which a link inside a staging tree needs to reach
// its file from there. If the path cannot be resolved it is returned as given. realpath allocates
// the result, hence the free, which accepts null.
std::string canonical(const std::string &path) {
    char *r = realpath(path.c_str(), nullptr);
    const std::string out = r ? r : path;
    free(r);
    return out;
}

// Makes a profile with the source's options but its own size class and name, along with its
// staging tree, which clear_tree needs to find in place.
Created made_like(const Config &opts, const std::string &size, const std::string &name) {
    CreateOptions o;
    o.name = name;
    o.options.size = parse_size_class(size);
    Created c = create_profile(o, nullptr, &opts.conf, opts.destination);
    const std::string tree = files_of(c.info).staging_tree();
    if (mkdir(tree.c_str(), 0777) != 0 && errno != EEXIST)
        throw Failure{kFailed, "could not make " + tree + ": " + strerror(errno)};
    return c;
}

} // namespace

struct DryRunSizer::Trial {
    MadeProfiles scratch; // declared first: the profile goes after its tree
    Created made;
    std::unique_ptr<TrialTree> tree;
};

DryRunSizer::DryRunSizer(const SplitSource &src, const std::string &size, const PlanTree &t,
                         const std::string &index)
    : trial_(std::make_unique<Trial>()) {
    // The process number in the name keeps two splits of the same set, running at once, from
    // asking for the same trial profile.
    trial_->made = made_like(src.opts, size, src.name + " split trial " + std::to_string(getpid()));
    // Registered before the steps that can throw: trial_ is already built, so a failure in the
    // rest of this constructor still removes the profile.
    trial_->scratch.made.push_back(trial_->made.info);
    const auto files = files_of(trial_->made.info);
    const std::string index_file = canonical(files.dir) + "/" + trial_->made.info.isoImgName +
                                   isoprofile::files::kDiscIndexSuffix;
    replace_text_file(index_file, index);
    trial_->tree = std::make_unique<TrialTree>(src.tree, files.staging_tree(), t, index_file);
}

// Defined here, where Trial is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
DryRunSizer::~DryRunSizer() = default;

uint64_t DryRunSizer::image_bytes(const std::vector<int> &items) {
    trial_->tree->hold(items);
    // Qualified because the member of the same name hides the free function.
    return frontend::image_bytes(trial_->made.info);
}

std::vector<SetFile> DiscSet::all_files() const {
    std::vector<SetFile> all;
    for (const auto &d : files)
        all.insert(all.end(), d.begin(), d.end());
    return all;
}

uint64_t recovery_share(const SplitResult &r, size_t k) {
    // The recovery volumes placed on disc k times the size of one: 3 volumes of 1,000,000 bytes
    // give 3,000,000. Without a feasible plan volumes is not read, so any k is accepted.
    return r.recovery.feasible ? r.recovery.volumes[k] * r.recovery.volume_bytes : 0;
}

namespace {

void make_parts_checked(const IsoImgInfo &source, const SplitSource &src, const std::string &size,
                        const PlanTree &t, const SplitPlan &plan, const DiscSet &set,
                        SplitResult *r, const std::function<void()> &check) {
    // Discs below n carry entries. A name at position n or later is a recovery disc, so set.items
    // and plan.discs must not be indexed with it.
    const size_t n = set.parts;
    const bool with_recovery = r->recovery.feasible;
    // The trial profile's directory keeps the recovery data while the parts are made.
    std::string store;
    std::vector<std::vector<std::string>> volumes(set.disc_names.size());
    // Declared before parts and never kept: the holder of the recovery data lasts until the
    // function ends, then goes on success as well as on failure.
    MadeProfiles scratch;
    if (with_recovery) {
        r->set_id = new_set_id();
        const Created holder =
            made_like(src.opts, size, src.name + " split trial " + std::to_string(getpid()));
        scratch.made.push_back(holder.info);
        store = canonical(files_of(holder.info).dir) + "/recovery";
        if (mkdir(store.c_str(), 0755) != 0)
            throw Failure{kFailed, "could not make " + store + ": " + strerror(errno)};
        volumes = make_recovery_data(r->recovery, src.tree, set.all_files(), store);
    }
    const std::string recovery_text =
        with_recovery ? recovery_index_text(r->recovery, r->set_id, set.disc_names) : "";
    MadeProfiles parts;
    for (size_t k = 0; k < set.disc_names.size(); ++k) {
        check();
        const std::string &disc_name = set.disc_names[k];
        const Created c = made_like(src.opts, size, disc_name);
        // Registered straight after it is made, so a failure in any later step removes this part
        // with the earlier ones.
        parts.made.push_back(c.info);
        inherit_checksums_setting(source, c.info);
        const auto files = files_of(c.info);
        const std::string index =
            canonical(files.dir) + "/" + files.name + isoprofile::files::kDiscIndexSuffix;
        std::string text = disc_index_text(src.name, k < n ? k + 1 : 1, n, set.items);
        // The recovery disc borrows the text of disc 1 and has its sentence swapped: for n = 3,
        // "This is disc 1 of 3." becomes "This is the set's recovery disc: discs 1 to 3 hold its
        // files." This relies on disc_index_text writing exactly that phrase; if it were not
        // found, replace would throw std::out_of_range, not a Failure.
        if (k >= n)
            text.replace(text.find("This is disc 1 of "),
                         std::string("This is disc 1 of " + std::to_string(n) + ".").size(),
                         "This is the set's recovery disc: discs 1 to " + std::to_string(n) +
                             " hold its files.");
        replace_text_file(index, text + recovery_text);
        fill_tree(src.tree, files.staging_tree(), t, k < n ? plan.discs[k] : std::vector<int>{},
                  index);
        // Must follow fill_tree, which empties the staging tree before filling it.
        if (with_recovery)
            place_recovery_data(store, volumes[k], canonical(files.dir) + "/" + files.name,
                                files.staging_tree());
        check();
        if (LIB_Save_Iso_Image_Vpath(&c.info) != 0)
            throw Failure{kFailed, "the selection of " + disc_name +
                                       " could not be saved (the volume is full or not "
                                       "writable); no part was kept"};
        SplitDisc d;
        d.name = disc_name;
        d.info = c.info;
        // Measured after the index and recovery data are in place, so the comparison below tests
        // the finished part rather than the plan's figure.
        d.image_bytes = estimate_profile(Profile(c.info)).image_bytes;
        if (d.image_bytes > r->disc_bytes)
            throw Failure{kFailed, disc_name + " came out at " + human_bytes(d.image_bytes) +
                                       ", larger than a " + r->disc + "; no part was kept"};
        if (k < n) d.items = set.items[k];
        d.recovery_only = k >= n;
        d.recovery_bytes = recovery_share(*r, k);
        r->discs.push_back(d);
    }
    check();
    // Done while the parts can still be dropped and the store still exists: if this throws, no
    // part remains.
    if (with_recovery)
        keep_set_index(src.opts.destination, r->set_id,
                       disc_index_text(src.name, 1, n, set.items) + recovery_text, set.files,
                       set.disc_names, store + "/" + kSetSumsName,
                       store + "/" + kRecoveryIndexName);
    // The last step: from here the destructor leaves the parts alone.
    parts.keep = true;
}

} // namespace

// The parts made as profiles, each sized by genisoimage; none is kept unless all are.
void make_parts(const IsoImgInfo &source, const SplitSource &src, const std::string &size,
                const PlanTree &t, const SplitPlan &plan, const DiscSet &set, SplitResult *r,
                const std::function<bool()> &stopped) {
    // Ctrl-C reaches genisoimage and par2 too: whatever failed then, the stop is said.
    const Failure interrupted{kInterrupted, "split stopped: no part was kept"};
    auto check = [&] {
        if (stopped && stopped()) throw interrupted;
    };
    // By the time a Failure is caught here, unwinding has already removed the profiles. check()
    // then replaces the error with the interruption if a stop was asked; otherwise the original
    // goes on unchanged. Exceptions of other types pass straight through.
    try {
        make_parts_checked(source, src, size, t, plan, set, r, check);
    } catch (const Failure &) {
        check();
        throw;
    }
}

} // namespace frontend
