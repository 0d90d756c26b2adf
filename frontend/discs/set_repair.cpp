// SPDX-License-Identifier: MIT
#include "set_repair.hpp"
#include "checksums.hpp"
#include "failure.hpp"
#include "image_view.hpp"
#include "paths.hpp"
#include "recovery.hpp"
#include "sha256.hpp"
#include "split.hpp"
#include "words.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace frontend {
namespace {

// A disc of the set as it is at hand: a folder (a mounted disc) or an image file.
struct Copy {
    std::string where;
    // For an image, readable means that a Rock Ridge or Joliet view could be opened; a folder
    // counts as readable at once, and its files show their state one by one as they are read.
    bool image = false, readable = false;
    // Stays null for a folder. For an image it has to live as long as reader, whose function keeps
    // a plain pointer to it.
    std::unique_ptr<ImageView> view;
    CopyReader reader;
    // Holds something only while indexed is true: parse_set_index leaves it untouched when it
    // returns false.
    SetIndex index;
    bool indexed = false;

    // Throws when the path does not exist or this build cannot read image contents. A damaged
    // image does not throw: it becomes a Copy with readable false, which repair_set can still hand
    // to par2 as raw data.
    explicit Copy(const std::string &path) : where(path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) throw Failure{kMissing, "no " + path};
        image = !S_ISDIR(st.st_mode);
        if (!image) {
            reader = folder_reader(path);
            readable = true;
        } else {
            if (!ImageView::reads_contents())
                throw Failure{kMissing, std::string("this build reads images with ") +
                                            ImageView::reader_name() +
                                            ", which reads no file contents: mount the image and "
                                            "give the mount point"};
            // Rock Ridge is tried first and Joliet only when the image reads but has no Rock Ridge
            // names; readable then speaks for whichever view was kept.
            view = std::make_unique<ImageView>(path, View::RockRidge);
            if (view->readable() && !view->present())
                view = std::make_unique<ImageView>(path, View::Joliet);
            readable = view->readable();
            const ImageView *v = view.get();
            reader.read = [v](const std::string &p,
                              const std::function<void(const char *, size_t)> &take) {
                // Set paths have no leading slash, while the image view names its files from "/",
                // so "a/b.txt" is asked for as "/a/b.txt".
                return v->read_file("/" + p, take);
            };
        }
        std::string text;
        // An index without a recovery section does not parse, so a disc of a plain split ends up
        // with indexed false.
        if (readable && read_text(kDiscIndexName, &text)) indexed = parse_set_index(text, &index);
        // A damaged image: its set by its file's name, "<disc's profile name>.iso".
        size_t disc = 0;
        const std::string base = path.substr(path.rfind('/') + 1);
        if (!indexed && image && base.size() > 4 && base.compare(base.size() - 4, 4, ".iso") == 0 &&
            kept_index_of_disc(base.substr(0, base.size() - 4), &text, &disc) &&
            parse_set_index(text, &index)) {
            // The kept text serves the whole set, so the number that the lookup gave for this
            // image's name replaces whatever disc number the text stated.
            index.this_disc = disc;
            indexed = true;
        }
    }
    // A false result can still leave the part that was read before the failure in text, so callers
    // use it only on true.
    bool read_text(const std::string &path, std::string *text) const {
        text->clear();
        return readable &&
               reader.read(path, [text](const char *p, size_t n) { text->append(p, n); });
    }
};

// The set's checksum list: the copy the volume keeps, else the text most of the
// discs at hand hold (a damaged disc may hold a damaged list).
std::vector<std::pair<std::string, std::string>>
set_list(const std::vector<std::unique_ptr<Copy>> &copies, const std::string &set_id,
         std::string *text_out) {
    // Votes are counted per whole text: two lists that differ in one byte are two candidates, and
    // lines from different discs are never mixed.
    std::map<std::string, int> votes;
    const std::string kept = kept_set_file(set_id, kSetSumsName);
    if (!kept.empty()) {
        std::ifstream in(kept, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // The weight of 1000 lets the volume's copy win against up to 999 discs that agree on
        // another text; a disc with the same text only adds to it.
        if (in) votes[text.str()] = 1000;
    }
    for (const auto &c : copies) {
        std::string text;
        if (c->read_text(std::string(kRecoveryFolder) + "/" + kSetSumsName, &text)) ++votes[text];
    }
    std::string best;
    int most = 0;
    // With equal votes the text that sorts first wins, because the map is walked in order and only
    // a greater count replaces the best.
    for (const auto &v : votes)
        if (v.second > most) best = v.first, most = v.second;
    if (most == 0)
        throw Failure{kMissing, std::string("no disc at hand holds a readable ") + kRecoveryFolder +
                                    "/" + kSetSumsName};
    std::vector<std::pair<std::string, std::string>> out; // path, checksum
    std::istringstream in(best);
    std::string line;
    // Lines that do not parse as checksum lines are passed over here, yet they stay in text_out,
    // which is the winning text byte for byte.
    while (std::getline(in, line)) {
        std::string hex, path;
        if (parse_sums_line(line, &hex, &path)) out.emplace_back(path, hex);
    }
    if (text_out) *text_out = best;
    return out;
}

// Opens each path and settles which set is meant: the first copy with an index decides. Copies
// without one are kept in the result, since they may still be matched by name or searched by par2.
// Fails if no copy has an index or if two belong to different sets.
std::vector<std::unique_ptr<Copy>> open_copies(const std::vector<std::string> &paths,
                                               SetIndex *index) {
    std::vector<std::unique_ptr<Copy>> copies;
    for (const std::string &p : paths)
        copies.push_back(std::make_unique<Copy>(p));
    const Copy *first = nullptr;
    for (const auto &c : copies)
        if (c->indexed && !first) first = c.get();
    if (!first)
        throw Failure{kMissing, "none of the copies given holds a readable " +
                                    std::string(kDiscIndexName) +
                                    " with recovery data: it is no disc of a set made with " +
                                    step(Step::SplitWithRecovery) + ", or it is unreadable"};
    for (const auto &c : copies)
        if (c->indexed && c->index.id != first->index.id)
            throw Failure{kUsage, c->where + " is a disc of another set (" + c->index.name +
                                      ", id " + c->index.id + ") than " + first->where + " (" +
                                      first->index.name + ", id " + first->index.id + ")"};
    *index = first->index;
    return copies;
}

// Which copy holds each disc: its index says; an unreadable copy is matched by
// the name of its image file ("<disc's profile name>.iso").
std::vector<Copy *> copies_by_disc(const std::vector<std::unique_ptr<Copy>> &copies,
                                   const SetIndex &index) {
    // Discs count from 1, so slot 0 stays null. disc_of returns 0 for a path it does not know, and
    // looking that up here then gives "no copy" with no special case.
    std::vector<Copy *> by(index.disc.size() + 1, nullptr);
    for (const auto &c : copies) {
        size_t k = c->indexed ? c->index.this_disc : 0;
        if (!k) {
            const std::string base = c->where.substr(c->where.rfind('/') + 1);
            for (size_t d = 0; d < index.disc.size(); ++d)
                if (base == index.disc[d].name + ".iso") k = d + 1;
        }
        // The first copy given for a disc wins. A second copy of the same disc is not read for the
        // set's files, though repair_set still collects recovery volumes from it.
        if (k && k < by.size() && !by[k]) by[k] = c.get();
    }
    return by;
}

// Accepts only relative paths with plain components: "a/b" passes; "/a", "a//b", "a/" and "a/../b"
// do not. The list comes from a disc, and repair_set joins its paths to the target folder, so this
// has to hold before anything is written.
bool safe_path(const std::string &p) {
    if (p.empty() || p[0] == '/') return false;
    size_t start = 0;
    for (;;) {
        const size_t s = p.find('/', start);
        const std::string part = p.substr(start, s == std::string::npos ? s : s - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (s == std::string::npos) return true;
        start = s + 1;
    }
}

// The folder that holds path below the folder root, made where missing, no link
// followed; -1 when it cannot be.
int parent_below(int root, const std::string &path) {
    // Works on a duplicate so that the loop can close each folder as it steps down while the
    // caller's root stays open. For "a/b/c.txt" it makes and opens a, then b, and leaves c.txt to
    // the caller, who must close the result.
    int dir = dup(root);
    size_t start = 0;
    for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', start)) {
        const std::string part = path.substr(start, s - start);
        start = s + 1;
        // A component that is already there is fine here; should it be a link or a plain file, the
        // openat below refuses it.
        if (mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) {
            close(dir);
            return -1;
        }
        const int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        if (next < 0) return -1;
        dir = next;
    }
    return dir;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string leaf(const std::string &path) {
    return path.substr(path.rfind('/') + 1);
}

// A new file at path below the folder root, its folders made, no link followed.
int create_below(int root, const std::string &path) {
    const int dir = parent_below(root, path);
    if (dir < 0) return -1;
    const int fd = openat(dir, leaf(path).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    close(dir);
    return fd;
}

// A file par2 knows by another name moved to its own, below root.
bool move_below(int root, const std::string &from, const std::string &to) {
    // Both parents are opened, and made if missing, before the rename. Working from folder
    // descriptors keeps links inside the tree from leading the move elsewhere.
    const int a = parent_below(root, from), b = parent_below(root, to);
    const bool ok = a >= 0 && b >= 0 && renameat(a, leaf(from).c_str(), b, leaf(to).c_str()) == 0;
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    return ok;
}

// Returns "" when the file cannot be opened and also when a read fails midway, so the hash of a
// part is never taken for that of the file.
std::string hash_of_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    Sha256 h;
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        h.update(buf.data(), static_cast<size_t>(n));
    close(fd);
    return n < 0 ? "" : h.hex();
}

// Keeps error messages short: 23 paths with the default max give 20 lines and then "... and 3
// more".
std::string some(const std::vector<std::string> &paths, size_t max = 20) {
    std::string out;
    for (size_t i = 0; i < paths.size() && i < max; ++i)
        out += "\n  " + paths[i];
    if (paths.size() > max) out += "\n  ... and " + std::to_string(paths.size() - max) + " more";
    return out;
}

} // namespace

// The longest matching entry decides, so a subfolder can sit on another disc than its parent. With
// "photos/" on disc 1 and "photos/2020/" on disc 2, "photos/2020/a.jpg" matches both, 7 against 12
// characters, and gives 2. Entries without a final "/" must equal the path. 0 means no entry
// matched.
size_t SetIndex::disc_of(const std::string &path) const {
    size_t best = 0, best_len = 0;
    for (const auto &e : entries) {
        const std::string &p = e.first;
        const bool folder = !p.empty() && p.back() == '/';
        if ((folder ? path.compare(0, p.size(), p) == 0 : path == p) && p.size() > best_len)
            best = e.second, best_len = p.size();
    }
    return best;
}

// Reads the index line by line by its fixed phrases and ignores other lines. The result is built
// in a local and copied to out only at the end, so a failed parse changes nothing for the caller.
bool parse_set_index(const std::string &text, SetIndex *out) {
    std::istringstream in(text);
    std::string line;
    SetIndex s;
    while (std::getline(in, line)) {
        unsigned k = 0, n = 0;
        unsigned long long a = 0, b = 0;
        if (line.rfind("Disc set: ", 0) == 0) {
            s.name = index_unescaped(line.substr(10));
        } else if (sscanf(line.c_str(), "This is disc %u of %u.", &k, &n) == 2) {
            s.this_disc = k;
            s.discs = n;
        } else if (sscanf(line.c_str(), "This is the set's recovery disc: discs 1 to %u", &n) ==
                   1) {
            s.discs = n;
            // The extra disc is numbered after the data discs: "discs 1 to 3" makes discs 3 and
            // this_disc 4.
            s.this_disc = n + 1;
        } else if (line.rfind("set id: ", 0) == 0) {
            s.id = line.substr(8);
        } else if (sscanf(line.c_str(), "recovery level: %u", &k) == 1) {
            s.level = static_cast<int>(k);
        } else if (sscanf(line.c_str(), "recovery block size: %llu", &a) == 1) {
            s.block_bytes = a;
        } else if (sscanf(line.c_str(), "recovery disc %u: %llu blocks of files, %llu recovery", &k,
                          &a, &b) == 3) {
            const size_t comma = line.find("), ");
            // The place in s.disc gives the disc's number, not the k that was read, so these lines
            // have to stand in disc order. The two numbers kept are the blocks of the disc's files
            // and of its recovery volumes; the profile name follows the "), ".
            s.disc.push_back(
                {comma == std::string::npos ? "" : index_unescaped(line.substr(comma + 3)), a, b});
        } else if (line.rfind("disc ", 0) == 0) {
            const size_t gap = line.find("  ");
            // For "disc 2  photos/a.jpg" the double space is at 6: the number is taken from 5 up
            // to it, the path from 8. Searching for two spaces from the left leaves later ones
            // inside the path alone.
            if (gap != std::string::npos)
                s.entries.emplace_back(index_unescaped(line.substr(gap + 2)),
                                       std::stoul(line.substr(5, gap - 5)));
        }
    }
    // Without an id, a block size and at least one recovery disc line there is no recovery data to
    // work with. The block size must not be zero because examine_set divides by it.
    if (s.id.empty() || !s.block_bytes || s.disc.empty()) return false;
    *out = s;
    return true;
}

// Opening the copy does the whole test. A missing path or an image this build cannot read throws a
// Failure, which counts as no here.
bool is_recovery_set_copy(const std::string &copy) {
    try {
        const Copy c(copy);
        return c.indexed;
    } catch (const Failure &) {
        return false;
    }
}

// Reads and hashes every listed file at hand, then weighs blocks lost against recovery blocks
// held; nothing is written. With others_whole, discs that were not given are taken as intact, so a
// single disc can be checked alone.
SetState examine_set(const std::vector<std::string> &paths, bool others_whole) {
    SetState s;
    const auto copies = open_copies(paths, &s.index);
    const auto by = copies_by_disc(copies, s.index);
    const auto listed = set_list(copies, s.index.id, nullptr);
    for (size_t k = 0; k < s.index.disc.size(); ++k) {
        DiscState d;
        d.disc = k + 1;
        d.name = s.index.disc[k].name;
        if (by[k + 1]) {
            d.copy = by[k + 1]->where;
            d.readable = by[k + 1]->readable;
        }
        s.discs.push_back(d);
    }
    for (const auto &f : listed) {
        const size_t k = s.index.disc_of(f.first);
        // A file that the index assigns to no known disc cannot be charged to one and is left out
        // of the counts.
        if (k == 0 || k > s.discs.size()) continue;
        DiscState &d = s.discs[k - 1];
        ++d.files;
        uint64_t bytes = 0;
        Sha256 h;
        const Copy *c = by[k];
        const bool read = c && c->readable && c->reader.read(f.first, [&](const char *p, size_t n) {
            h.update(p, n);
            bytes += n;
        });
        // Blocks are rounded up, since par2 blocks do not span files: with blocks of 1000 bytes,
        // 2500 bytes take (2500 + 999) / 1000 = 3. An empty file is counted as 1.
        const uint64_t blocks =
            std::max<uint64_t>(1, (bytes + s.index.block_bytes - 1) / s.index.block_bytes);
        if (!read) {
            // Its size is not known here: counted as the disc's whole share.
            if (c) d.missing.push_back(f.first);
            // Assigned rather than added, so several unreadable files on one disc do not count its
            // share more than once. This is an upper bound: the real loss may be smaller.
            d.lost_blocks = s.index.disc[k - 1].data_blocks;
        } else if (h.hex() != f.second) {
            // One wrong byte charges all the file's blocks, because the checksum covers the whole
            // file and cannot tell which block is bad.
            d.damaged.push_back(f.first);
            d.lost_blocks += blocks;
        }
    }
    // A disc not at hand, or unreadable, is lost whole: its files and its volumes.
    uint64_t held = 0;
    for (size_t k = 0; k < s.discs.size(); ++k) {
        DiscState &d = s.discs[k];
        // The loop above already charged such a disc with its whole share, as it had no copy to
        // read. Skipping the rest keeps that share out of needed_blocks while its volumes still
        // count as held.
        if (d.copy.empty() && others_whole) {
            held += s.index.disc[k].recovery_blocks;
            continue;
        }
        const bool lost = d.copy.empty() || !d.readable;
        // The loss is capped at the disc's share, and a disc that comes here adds none of its
        // volumes to held. A recovery disc without files that is not at hand thus adds 0 to the
        // need but lowers what is held.
        if (lost || d.lost_blocks > s.index.disc[k].data_blocks)
            d.lost_blocks = s.index.disc[k].data_blocks;
        else
            held += s.index.disc[k].recovery_blocks;
        s.needed_blocks += d.lost_blocks;
    }
    s.held_blocks = held;
    // Any one recovery block can stand in for any one lost block, so comparing the counts is
    // enough and equality suffices: 120 needed and 120 held can be repaired.
    s.repairable = s.needed_blocks <= held;
    return s;
}

// Turns the state into messages, disc by disc, and then one verdict on the whole set. only_at_hand
// drops the discs that were not given and words the verdict for a check that assumed them whole.
std::vector<Finding> set_findings(const SetState &s, bool only_at_hand) {
    std::vector<Finding> out;
    for (const DiscState &d : s.discs) {
        if (only_at_hand && d.copy.empty()) continue;
        const std::string disc = "disc " + std::to_string(d.disc) + " (" + d.name + ")";
        if (d.copy.empty()) {
            out.push_back({true, disc + ": not at hand"});
            continue;
        }
        // One message stands for the whole disc; examine_set has put all its files in missing, and
        // listing each would say no more.
        if (!d.readable) {
            out.push_back({true, disc + ": " + d.copy + " cannot be read (cut or damaged)"});
            continue;
        }
        for (const std::string &p : d.damaged)
            out.push_back({true, disc + ": " + p + ": damaged (its checksum differs)", p});
        for (const std::string &p : d.missing)
            out.push_back({true, disc + ": " + p + ": missing or unreadable", p});
    }
    // No verdict when no file blocks are lost, even if a disc without files was reported as not at
    // hand above.
    if (s.needed_blocks == 0) return out;
    const std::string level = "any " + std::to_string(s.index.level) +
                              (s.index.level == 1 ? " disc" : " discs") + " lost";
    if (s.repairable)
        out.push_back({true, "the set can repair them (its recovery data covers " + level +
                                 "): " + std::to_string(s.needed_blocks) + " blocks to rebuild, " +
                                 std::to_string(s.held_blocks) + " recovery blocks on the discs " +
                                 (only_at_hand ? "of the set, the others whole" : "at hand") +
                                 "; rebuild them with: " + step(Step::Repair)});
    else
        out.push_back({true, "the set cannot repair them: " + std::to_string(s.needed_blocks) +
                                 " blocks to rebuild, " + std::to_string(s.held_blocks) +
                                 " recovery blocks on the discs " +
                                 (only_at_hand ? "of the set" : "at hand") +
                                 " (its recovery data covers " + level + ")"});
    return out;
}

// Copies what reads into folder, lets par2 rebuild the rest in place, moves renamed files to their
// own paths, checks the rebuilt ones and writes the checksum list. The order matters: par2 must
// find each file under the name it knows, and the final check needs the real paths. Both callbacks
// may be empty; failures are thrown as Failure.
RepairOutcome repair_set(const std::vector<std::string> &paths, const std::string &folder,
                         const RepairProgress &progress, const std::function<bool()> &stopped) {
    SetIndex index;
    const auto copies = open_copies(paths, &index);
    const auto by = copies_by_disc(copies, index);
    std::string list_text;
    const auto listed = set_list(copies, index.id, &list_text);
    // Checked for the whole list before the folder is made, so a refused list leaves nothing on
    // the volume.
    for (const auto &f : listed)
        if (!safe_path(f.first))
            throw Failure{kFailed, "the set's checksum list names " + f.first +
                                       ", which is no path inside a folder: the disc is not "
                                       "one this tool made"};

    // The folder: new, or empty, so that nothing of the user's is overwritten; on
    // a volume, where par2 runs confined.
    const bool made = mkdir(folder.c_str(), 0755) == 0;
    if (!made && errno != EEXIST)
        throw Failure{kFailed, "could not make " + folder + ": " + strerror(errno)};
    {
        // The real path is tested, so a link that leads off the volumes does not pass. If it
        // cannot be resolved, r is empty and fails the prefix test below.
        char *real = realpath(folder.c_str(), nullptr);
        const std::string r = real ? real : "";
        free(real);
        struct stat here, volumes;
        // "/mnt/HD/" is 8 characters long, so this finds the slash after the volume's name: for
        // "/mnt/HD/vol/out" it is at 11 and the volume is "/mnt/HD/vol". A volume's own root has
        // no such slash and is refused.
        const size_t slash = r.find('/', 8);
        if (r.rfind("/mnt/HD/", 0) != 0 || slash == std::string::npos ||
            stat(r.substr(0, slash).c_str(), &here) != 0 || stat("/mnt/HD", &volumes) != 0 ||
            here.st_dev == volumes.st_dev) {
            // Only a folder made by this call is removed again; one that was there before stays.
            if (made) rmdir(folder.c_str());
            throw Failure{kDestination, folder +
                                            " is not on a mounted volume (/mnt/HD/VOLUME/...): "
                                            "repair into a folder of a volume"};
        }
    }
    const int root = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) throw Failure{kFailed, folder + " is not a folder: " + strerror(errno)};
    {
        // closedir closes the descriptor it was given, so it gets a duplicate and root stays open
        // for the copying.
        std::unique_ptr<DIR, int (*)(DIR *)> d(fdopendir(dup(root)), closedir);
        while (d && (errno = 0, true))
            if (dirent *e = readdir(d.get())) {
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
                    close(root);
                    throw Failure{kFailed, folder + " is not empty: repair into a new folder"};
                }
            } else {
                break;
            }
    }

    // Every file from the disc that holds it, as far as it reads; then whole or not.
    RepairOutcome out;
    out.files = listed.size();
    std::vector<std::string> whole, broken;
    size_t i = 0;
    // Stopped, or the volume full: nothing of this repair is left in the folder
    // (it was empty).
    auto take_back = [&](const Failure &why) {
        // made tells whether the folder itself is new, so that one the user had already made is
        // told apart from one this call made.
        remove_tree(folder, !made);
        return why;
    };
    auto stop_here = [&] {
        return take_back({kInterrupted, "repair stopped: nothing of it was kept in " + folder});
    };
    const Failure full{kNoSpace, "the volume of " + folder +
                                     " is full: the set's files and its recovery data do not fit "
                                     "there; nothing was kept"};
    for (const auto &f : listed) {
        if (stopped && stopped()) {
            close(root);
            throw stop_here();
        }
        if (progress) progress("copying", static_cast<int>(100 * i / listed.size()));
        ++i;
        const size_t k = index.disc_of(f.first);
        const Copy *c = k < by.size() ? by[k] : nullptr;
        // Written under par2's name for it, which depends on the file's position in the list: i
        // was already raised, hence i - 1. The later loops must use the same position to find the
        // file again.
        const int fd = create_below(root, par2_name(f.first, i - 1));
        if (fd < 0) {
            close(root);
            throw Failure{kFailed,
                          "could not write " + folder + "/" + f.first + ": " + strerror(errno)};
        }
        Sha256 h;
        bool wrote = true;
        // A file that fails midway keeps the bytes that did arrive, and one whose disc is absent
        // stays empty. Both go to broken, and par2 reuses the good blocks it finds in them.
        const bool read = c && c->readable && c->reader.read(f.first, [&](const char *p, size_t n) {
            h.update(p, n);
            // After the first short write, wrote stays false and nothing more is written, while
            // the reading runs on to its end. An error reported only by close is treated the same
            // way below.
            wrote = wrote && write(fd, p, n) == static_cast<ssize_t>(n);
        });
        const bool closed = close(fd) == 0;
        if (!wrote || !closed) {
            close(root);
            throw take_back(full);
        }
        (read && h.hex() == f.second ? whole : broken).push_back(f.first);
    }
    if (progress) progress("copying", 100);

    // With every file whole there is nothing to rebuild, and neither the volumes nor par2's index
    // are needed.
    if (!broken.empty()) {
        // par2 works in a folder of its own inside the target, with every volume at hand.
        const std::string work = folder + "/.isoprofile-repair";
        mkdir(work.c_str(), 0700);
        std::vector<std::string> extra;
        bool have_index = false;
        for (const auto &c : copies) {
            if (!c->readable) {
                // A file system that cannot be read: par2 looks for blocks in the raw image.
                if (c->image) extra.push_back(c->where);
                continue;
            }
            // The recovery folder's files: par2's index once, every volume.
            std::vector<std::string> files;
            if (!c->image) {
                std::unique_ptr<DIR, int (*)(DIR *)> d(
                    opendir((c->where + "/" + kRecoveryFolder).c_str()), closedir);
                while (d)
                    if (dirent *e = readdir(d.get())) {
                        if (e->d_name[0] != '.') files.push_back(e->d_name);
                    } else {
                        break;
                    }
            } else {
                for (const auto &e : c->view->listing()) {
                    const std::string prefix = std::string("/") + kRecoveryFolder + "/";
                    if (e.first.rfind(prefix, 0) == 0 && e.second >= 0)
                        files.push_back(e.first.substr(prefix.size()));
                }
            }
            for (const std::string &n : files) {
                // Takes the index and the volumes by their ending and leaves out SET.SHA256. A
                // name with a slash lies in a deeper folder of an image's listing and is no volume
                // of this set.
                if (n.size() < 5 || n.compare(n.size() - 5, 5, ".par2") != 0 ||
                    n.find('/') != std::string::npos)
                    continue;
                if (n == kRecoveryIndexName && have_index) continue;
                const std::string to = work + "/" + n;
                const int fd =
                    open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (fd < 0) continue; // the same volume from another copy
                bool ok = true;
                // The result of the read is not asked for: a volume that breaks off keeps what was
                // read, and par2 checks each packet in it by its own hash. Only a failed write
                // ends the repair.
                c->reader.read(std::string(kRecoveryFolder) + "/" + n,
                               [&](const char *p, size_t m) {
                                   ok = ok && write(fd, p, m) == static_cast<ssize_t>(m);
                               });
                if (close(fd) != 0 || !ok) {
                    close(root);
                    throw take_back(full);
                }
                if (n == kRecoveryIndexName) have_index = true;
            }
        }
        std::string need, said;
        // -B names the folder that the set's paths start from, since the index lies in the work
        // folder below it; -p lets par2 remove its backups and recovery files after success; "--"
        // keeps a file name that follows from being read as an option.
        std::vector<std::string> args{"par2",        "repair", "-p",
                                      "-B" + folder, "--",     work + "/" + kRecoveryIndexName};
        args.insert(args.end(), extra.begin(), extra.end());
        // Without an index par2 is not started, and -1 leads to the general failure below, which
        // still keeps the whole files.
        const int rc =
            have_index
                ? run_confined(
                      args, folder,
                      [&](const std::string &l) {
                          const size_t pct = l.find('%');
                          const size_t colon = l.find(": ");
                          // A progress line such as "Repairing: 45.3%" has its colon before the
                          // percent sign: the phase becomes "repairing", and atoi reads 45 from
                          // two characters after the colon.
                          if (progress && pct != std::string::npos && colon != std::string::npos &&
                              colon < pct) {
                              std::string phase = l.substr(0, colon);
                              for (char &ch : phase)
                                  ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                              progress(phase, atoi(l.c_str() + colon + 2));
                          }
                          if (l.find("You need") != std::string::npos) need = l;
                          // Collects par2's messages for the error text without the progress
                          // lines; the limit is tested before adding, so the last line may run
                          // past 2000.
                          if (said.size() < 2000 && l.find('%') == std::string::npos)
                              said += l + "\n";
                      },
                      stopped)
                : -1;
        // Removed whatever par2's result, before any exit below, so the copied volumes do not stay
        // among the set's files.
        remove_tree(work);
        if (stopped && stopped()) {
            close(root);
            throw stop_here();
        }
        // par2: 2 repair not possible, 4 too little of its index left.
        auto drop_broken = [&] {
            // Broken files go first, under the names par2 used; then the whole ones are moved to
            // their own paths. The moves of files just deleted fail, and that is ignored. Closes
            // root, so callers must not use it afterwards.
            for (size_t k = 0; k < listed.size(); ++k)
                if (std::find(broken.begin(), broken.end(), listed[k].first) != broken.end())
                    unlink((folder + "/" + par2_name(listed[k].first, k)).c_str());
            for (size_t k = 0; k < listed.size(); ++k) {
                const std::string alias = par2_name(listed[k].first, k);
                if (alias != listed[k].first) move_below(root, alias, listed[k].first);
            }
            close(root);
            rmdir((folder + "/" + kRenamedFolder).c_str());
        };
        // Exit status 6 is par2's file I/O error. The rebuilt files cannot be relied on then, so
        // everything is taken back instead of keeping the whole ones.
        if (rc == 6) {
            close(root);
            throw take_back({kNoSpace, "par2 could not write the rebuilt files into " + folder +
                                           " (is its volume full?); nothing was kept"});
        }
        if (rc != 0 && rc != 2 && rc != 4) {
            drop_broken();
            throw Failure{kFailed, "par2 could not repair the set (exit status " +
                                       std::to_string(rc) + ")" +
                                       (said.empty() ? "" : ": " + said)};
        }
        if (rc != 0) {
            // What cannot be rebuilt goes; what is whole stays, and both are named.
            drop_broken();
            throw Failure{
                kMissing,
                "the set cannot be rebuilt from the discs at hand: more is lost than "
                "its recovery data covers (any " +
                    std::to_string(index.level) + (index.level == 1 ? " disc" : " discs") +
                    " lost)" + (need.empty() ? "" : "; par2: " + need) + ". " +
                    std::to_string(whole.size()) + " files are whole and were saved into " +
                    folder + ":" + some(whole) + "\n" + std::to_string(broken.size()) +
                    " files cannot be rebuilt:" + some(broken)};
        }
        out.rebuilt = broken.size();
    }
    // Comes only after par2 has finished, because until then it looks for these files under their
    // aliases. Files whose alias equals their path are already in place.
    for (size_t k = 0; k < listed.size(); ++k) {
        const std::string alias = par2_name(listed[k].first, k);
        if (alias != listed[k].first && !move_below(root, alias, listed[k].first)) {
            close(root);
            throw Failure{kFailed, "could not move " + folder + "/" + alias + " to " + folder +
                                       "/" + listed[k].first + ": " + strerror(errno)};
        }
    }
    close(root);
    // rmdir removes only an empty folder, so its failing, when no file was renamed, is harmless
    // and is not checked.
    rmdir((folder + "/" + kRenamedFolder).c_str());

    // The rebuilt files against the set's list (the others matched it as they
    // were written, and par2 leaves a whole file as it is).
    if (progress) progress("checking", 0);
    std::vector<std::string> bad;
    const std::set<std::string> rebuilt(broken.begin(), broken.end());
    i = 0;
    for (const auto &f : listed) {
        if (stopped && stopped()) throw stop_here();
        // par2's success is not taken on trust: each rebuilt file is read back and hashed. A file
        // that cannot be read gives "" and is reported as not matching.
        if (rebuilt.count(f.first) && hash_of_file(folder + "/" + f.first) != f.second)
            bad.push_back(f.first);
        if (progress) progress("checking", static_cast<int>(100 * ++i / listed.size()));
    }
    if (!bad.empty())
        throw Failure{kFailed,
                      std::to_string(bad.size()) +
                          " rebuilt files do not match the set's checksum list:" + some(bad)};
    // The set may itself hold a file with the checksum list's usual name. The list is then saved
    // as SET.SHA256, so that it does not overwrite the file just restored.
    bool taken = false;
    for (const auto &f : listed)
        taken = taken || f.first == kChecksumListName;
    out.list = folder + "/" + (taken ? std::string(kSetSumsName) : kChecksumListName);
    replace_text_file(out.list, list_text);
    return out;
}

} // namespace frontend
