// SPDX-License-Identifier: MIT
#include "adding.hpp"
#include "catalogue.hpp"
#include "failure.hpp"
#include "options.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "volumes.hpp"
#include "words.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace frontend {

namespace {

// Patterns as fnmatch reads them.
constexpr const char *kLitter[] = {"@eaDir",    ".@__thumb",   "#recycle",  ".Trash-*",
                                   ".DS_Store", "._*",         "Thumbs.db", "desktop.ini",
                                   "*~",        ".AppleDouble"};

const char *kind_of(mode_t m) {
    return S_ISFIFO(m)   ? "a fifo"
           : S_ISSOCK(m) ? "a socket"
           : S_ISCHR(m)  ? "a character device"
           : S_ISBLK(m)  ? "a block device"
                         : "a special file";
}

std::string link_target(const std::string &p) {
    char t[4096];
    const ssize_t n = readlink(p.c_str(), t, sizeof t - 1);
    return std::string(t, n > 0 ? static_cast<size_t>(n) : 0);
}

// The library's rules: on a mounted volume, outside the profiles' own folder.
bool on_volumes(const std::string &real) {
    return isoprofile::on_mounted_volume(real) && !isoprofile::in_profile_root(real);
}

// A folder open for reading, closed however the walk ends.
using Folder = std::unique_ptr<DIR, int (*)(DIR *)>;
Folder open_folder(const std::string &path) {
    return Folder(opendir(path.c_str()), closedir);
}

// Whether this process may enter the folder (root always may).
bool searchable(const std::string &dir) {
    return faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) == 0;
}

// Calls fn with each name in the folder but "." and "..".
template <class Fn> void each_name(const Folder &d, Fn fn) {
    while (dirent *e = readdir(d.get()))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) fn(std::string(e->d_name));
}

std::string resolved(const std::string &p) {
    char *r = realpath(p.c_str(), nullptr);
    const std::string out = r ? r : "";
    free(r);
    return out;
}

struct Adder {
    std::string tree, given, profile_name;
    bool replace, keep_all, follow;
    std::set<std::string> existed; // staging entries there before this add that it keeps
    std::set<std::string> blocked; // source folders whose name the selection holds as a non-folder
    std::vector<std::pair<dev_t, ino_t>> chain; // the real folders being walked, outermost first
    AddReport report;

    bool present(const std::string &rel) const {
        struct stat st;
        return lstat((tree + "/" + rel).c_str(), &st) == 0;
    }
    void drop(const std::string &rel) {
        if (!existed.count(rel)) LIB_Remove_Same_Name_File((tree + "/" + rel).c_str());
    }
    [[noreturn]] void no_room() const {
        const std::string why = why_not_writable(tree);
        throw Failure{
            volume_full(tree) ? kNoSpace : kFailed,
            "cannot add all of " + given + " to " + profile_name + ": " +
                (why.empty() ? "the staging tree's volume is full or not "
                               "writable, or a folder cannot be read"
                             : why) +
                "; the selection is incomplete (free room, then: " + step(Step::AddReplace) + ")"};
    }

    // Before the mirror: which entries of the source meet something already there.
    // With --replace an entry of the same name gives way (and is named); a folder
    // meeting a folder is merged, so that what other sources put there stays. A
    // link of the source is settled after the mirror, where it is followed.
    void note_existing(const std::string &src, const std::string &rel) {
        struct stat l;
        if (lstat(src.c_str(), &l) != 0 || !present(rel)) return;
        const std::string name = rel.substr(rel.rfind('/') + 1);
        struct stat there;
        lstat((tree + "/" + rel).c_str(), &there);
        const bool same =
            S_ISREG(l.st_mode) && S_ISLNK(there.st_mode) && link_target(tree + "/" + rel) == src;
        const bool addable = S_ISREG(l.st_mode) || S_ISDIR(l.st_mode);
        // The same source selected again: made anew by --replace, so that the
        // link's time says when it was selected (check compares the source's with it).
        if (same && replace) {
            LIB_Remove_Same_Name_File((tree + "/" + rel).c_str());
            return;
        }
        if (S_ISLNK(l.st_mode) || same || !addable || (!keep_all && is_litter(name))) {
            existed.insert(rel);
            return;
        }
        if (S_ISDIR(l.st_mode) && S_ISDIR(there.st_mode)) {
            existed.insert(rel);
            if (const Folder d = open_folder(src))
                each_name(
                    d, [&](const std::string &n) { note_existing(src + "/" + n, rel + "/" + n); });
            return;
        }
        if (replace) return give_way(rel, src);
        existed.insert(rel);
        if (S_ISDIR(l.st_mode)) blocked.insert(rel);
        clash(src, rel);
    }

    void clash(const std::string &src, const std::string &rel) {
        const std::string there = tree + "/" + rel;
        struct stat st;
        const bool is_link = lstat(there.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        report.left_out.push_back(rel + ": " + src +
                                  " left out, the selection holds another entry of that name" +
                                  (is_link ? " (from " + link_target(there) + ")" : ""));
    }

    // --replace: the selection's entry rel is removed for src, and named.
    void give_way(const std::string &rel, const std::string &src) {
        const std::string there = tree + "/" + rel;
        struct stat st;
        lstat(there.c_str(), &st);
        const std::string was = S_ISLNK(st.st_mode) ? "from " + link_target(there)
                                : S_ISDIR(st.st_mode)
                                    ? "a folder of " + entries(entries_below(there))
                                    : "another entry";
        LIB_Remove_Same_Name_File(there.c_str());
        if (present(rel)) no_room();
        report.replaced.push_back(rel + ": replaced by " + src + " (it was " + was + ")");
    }

    static std::string entries(size_t n) {
        return std::to_string(n) + (n == 1 ? " entry" : " entries");
    }
    static size_t entries_below(const std::string &dir) {
        size_t n = 0;
        if (const Folder d = open_folder(dir))
            each_name(d, [&](const std::string &name) {
                struct stat st;
                const std::string p = dir + "/" + name;
                n += 1 + (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? entries_below(p) : 0);
            });
        return n;
    }

    // The library mirrors src's folders and files as rel (its links are settled
    // after it). A folder holding a name the selection keeps as a non-folder is
    // mirrored entry by entry around it, so that the clash costs only that entry.
    void mirror(const std::string &src, const std::string &rel) {
        struct stat l;
        if (isoprofile::in_profile_root(src) || lstat(src.c_str(), &l) != 0 || S_ISLNK(l.st_mode) ||
            blocked.count(rel))
            return;
        const auto below = blocked.lower_bound(rel + "/");
        const size_t slash = rel.rfind('/');
        const std::string dest =
            slash == std::string::npos ? tree : tree + "/" + rel.substr(0, slash);
        if (below == blocked.end() || below->compare(0, rel.size() + 1, rel + "/") != 0) {
            if (LIB_Creat_ISO_Virtual_Path(src.c_str(), dest.c_str(), 0) != 0) no_room();
            return;
        }
        if (mkdir((tree + "/" + rel).c_str(), 0777) != 0 && errno != EEXIST) no_room();
        if (const Folder d = open_folder(src))
            each_name(d, [&](const std::string &n) { mirror(src + "/" + n, rel + "/" + n); });
    }

    // After the mirror: what the library left out or made differently.
    void settle(const std::string &src, const std::string &rel) {
        if (isoprofile::in_profile_root(src)) return;
        struct stat l;
        if (lstat(src.c_str(), &l) != 0) return;
        const std::string name = rel.substr(rel.rfind('/') + 1);
        if (!keep_all && is_litter(name)) {
            drop(rel);
            report.litter.push_back(rel);
            return;
        }
        if (S_ISLNK(l.st_mode)) return link(src, rel, false);
        if (S_ISDIR(l.st_mode)) {
            if (blocked.count(rel)) return; // named as a clash
            struct stat here;
            const bool made =
                lstat((tree + "/" + rel).c_str(), &here) == 0 && S_ISDIR(here.st_mode);
            const Folder d = open_folder(src);
            if (!d || !searchable(src)) {
                // What the library made of a folder it could list but not enter goes
                // again; another source's folder of that name stays.
                const bool kept = made && existed.count(rel);
                if (kept && d)
                    each_name(d, [&](const std::string &n) { drop(rel + "/" + n); });
                else if (made)
                    drop(rel);
                report.left_out.push_back(rel + ": a folder that cannot be read, " +
                                          (kept ? "its contents left out" : "left out"));
                return;
            }
            if (!made) return;
            chain.emplace_back(l.st_dev, l.st_ino);
            each_name(d, [&](const std::string &n) { settle(src + "/" + n, rel + "/" + n); });
            chain.pop_back();
            return;
        }
        if (!S_ISREG(l.st_mode)) {
            drop(rel);
            report.left_out.push_back(rel + ": " + kind_of(l.st_mode) +
                                      ", not a file an image can hold");
        }
    }

    // The one rule for a link to a folder: it is followed unless it leads back into
    // a folder it lies in: the folder holding it or one of that folder's ancestors,
    // or any folder on the chain being walked (links leading into each other's
    // folders). Any other folder is followed, however many links lead to it.
    bool loop(const struct stat &target, const std::string &real, const std::string &link_path,
              bool top) const {
        for (const auto &c : chain)
            if (c.first == target.st_dev && c.second == target.st_ino) return true;
        if (top) return false; // the user chose the link itself; its holder is not added
        const std::string holder = resolved(link_path.substr(0, link_path.rfind('/')));
        return holder == real || holder.compare(0, real.size() + 1, real + "/") == 0;
    }

    void link(const std::string &src, const std::string &rel, bool top) {
        const std::string target = link_target(src), real = resolved(src);
        struct stat st;
        if (real.empty() || stat(real.c_str(), &st) != 0) {
            report.left_out.push_back(rel + ": a link to " + target + ", which does not exist");
            return;
        }
        if (!follow) {
            report.left_out.push_back(rel + ": a link to " + target +
                                      " (the profile does not follow links)");
            return;
        }
        if (!on_volumes(real)) {
            report.left_out.push_back(rel + ": a link to " + target +
                                      ", which leads off the data volumes");
            return;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            report.left_out.push_back(rel + ": a link to " + target + ", " + kind_of(st.st_mode));
            return;
        }
        if (S_ISDIR(st.st_mode) && loop(st, real, src, top)) {
            report.left_out.push_back(rel + ": a link to " + target +
                                      ", a folder that holds it (a loop)");
            return;
        }
        const std::string there = tree + "/" + rel;
        struct stat now;
        const bool taken = lstat(there.c_str(), &now) == 0;
        if (S_ISREG(st.st_mode)) {
            const bool same = taken && S_ISLNK(now.st_mode) && link_target(there) == real;
            if (same && !replace) return;
            if (taken && !replace) return clash(src, rel);
            if (same)
                LIB_Remove_Same_Name_File(there.c_str());
            else if (taken)
                give_way(rel, src);
            if (symlink(real.c_str(), there.c_str()) != 0) no_room();
            report.changed.push_back(rel + ": a link, selected as the file it leads to (" + real +
                                     ")");
            return;
        }
        const Folder d = open_folder(real);
        if (!d || !searchable(real)) {
            report.left_out.push_back(rel + ": a link to " + target +
                                      ", a folder that cannot be read, left out");
            return;
        }
        const bool merged = taken && S_ISDIR(now.st_mode);
        if (taken && !merged) {
            if (!replace) return clash(src, rel);
            give_way(rel, src);
        }
        if (!merged && mkdir(there.c_str(), 0777) != 0) no_room();
        if (!merged)
            report.changed.push_back(rel + ": a link, selected as the folder it leads to (" + real +
                                     ")");
        chain.emplace_back(st.st_dev, st.st_ino);
        // Each entry as the folder itself has it: a link inside stays a link of its
        // own name, never the entry it leads to.
        each_name(d, [&](const std::string &n) {
            const std::string child = real + "/" + n, child_rel = rel + "/" + n;
            note_existing(child, child_rel);
            mirror(child, child_rel);
            settle(child, child_rel);
        });
        chain.pop_back();
    }
};

} // namespace

bool is_litter(const std::string &name) {
    for (const char *p : kLitter)
        if (fnmatch(p, name.c_str(), 0) == 0) return true;
    return false;
}

std::string litter_list() {
    std::string all;
    for (const char *p : kLitter)
        all += (all.empty() ? "" : " ") + std::string(p);
    return all;
}

AddReport mirror_source(const IsoImgInfo &info, const std::string &s, const std::string &where,
                        const std::string &given, bool replace, bool keep_all) {
    const Config opts = read_config(info);
    Adder a{isoprofile::files::files_of(info).staging_tree(),
            given,
            info.displayName,
            replace,
            keep_all,
            option_on(opts.conf, ImageOption::FollowLinks),
            {},
            {},
            {},
            {}};
    struct stat l, st;
    lstat(s.c_str(), &l);
    stat(where.c_str(), &st);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        throw Failure{kFailed, "cannot add " + given + ": it is " + kind_of(st.st_mode) +
                                   ", not a file or folder an image can hold"};
    const std::string base = where.substr(where.rfind('/') + 1);
    // A linked file keeps the link's own name in the image.
    if (S_ISLNK(l.st_mode) && S_ISREG(st.st_mode)) {
        const std::string name = s.substr(s.rfind('/') + 1);
        a.note_existing(where, name);
        if (!a.present(name) && symlink(where.c_str(), (a.tree + "/" + name).c_str()) != 0)
            a.no_room();
        return a.report;
    }
    // A linked folder keeps the link's name too: it is added as a link inside a
    // folder is, followed since the user chose the link itself.
    const std::string link_name = s.substr(s.rfind('/') + 1);
    if (S_ISLNK(l.st_mode) && link_name != base) {
        a.follow = true;
        a.link(s, link_name, true);
        return a.report;
    }
    a.note_existing(where, base);
    a.mirror(where, base);
    a.settle(where, base);
    return a.report;
}

} // namespace frontend
