// SPDX-License-Identifier: MIT
#include "adding.hpp"
#include "catalogue.hpp"
#include "failure.hpp"
#include "paths.hpp"
#include "profile_files.hpp"
#include "volumes.hpp"
#include "words.hpp"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace frontend {

namespace {

// Patterns as fnmatch reads them.
constexpr const char *kLitter[] = {"@eaDir",    ".@__thumb",   "#recycle",  ".Trash-*",
                                   ".DS_Store", "._*",         "Thumbs.db", "desktop.ini",
                                   "*~",        ".AppleDouble"};

// Callers have already ruled out regular files and directories, so a mode that matches none of the
// four tests falls through to the general wording.
const char *kind_of(mode_t m) {
    return S_ISFIFO(m)   ? "a fifo"
           : S_ISSOCK(m) ? "a socket"
           : S_ISCHR(m)  ? "a character device"
           : S_ISBLK(m)  ? "a block device"
                         : "a special file";
}

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string, and a target of more than 4095 bytes is cut.
std::string link_target(const std::string &p) {
    char t[4096];
    const ssize_t n = readlink(p.c_str(), t, sizeof t - 1);
    return std::string(t, n > 0 ? static_cast<size_t>(n) : 0);
}

// The library's rules: on a mounted volume, outside the profiles' own folder.
bool on_volumes(const std::string &real) {
    return isoprofile::on_mounted_volume(real) && !isoprofile::in_profile_root(real);
}

// An empty result means the path could not be resolved, for instance a missing component or links
// that form a circle; link() reports that as a dangling link. realpath allocates its result when
// given a null buffer, hence the free, which accepts null too.
std::string resolved(const std::string &p) {
    char *r = realpath(p.c_str(), nullptr);
    const std::string out = r ? r : "";
    free(r);
    return out;
}

// State of one add, used in a fixed order around the library's mirror call: note_existing() first
// records what the staging tree already holds, the mirror runs, then settle() walks the source
// again, takes out what an image should not have and hands links to link(). Paths called rel are
// relative to tree and use the names the entries get in the image.
struct Adder {
    std::string tree;
    bool replace, keep_all, follow;
    std::set<std::string> existed; // staging entries there before this add
    // Device and inode identify a source folder whatever path leads to it, so a link back to a
    // folder already walked ends the recursion.
    std::set<std::pair<dev_t, ino_t>> folders_seen;
    AddReport report;

    // lstat rather than stat: staged files are themselves links, and one whose target is gone
    // still occupies its name.
    bool present(const std::string &rel) const {
        struct stat st;
        return lstat((tree + "/" + rel).c_str(), &st) == 0;
    }
    // Takes back what this add staged. A path in existed belongs to an earlier add and is left
    // alone.
    void drop(const std::string &rel) {
        if (!existed.count(rel)) LIB_Remove_Same_Name_File((tree + "/" + rel).c_str());
    }

    // Before the mirror: which entries of the source meet something already there.
    // A link of the source is settled after the mirror, where it is followed.
    void note_existing(const std::string &src, const std::string &rel) {
        struct stat l;
        // An entry missing from the tree ends the descent too, as nothing beneath it can collide.
        if (lstat(src.c_str(), &l) != 0 || !present(rel)) return;
        existed.insert(rel);
        if (S_ISLNK(l.st_mode)) return;
        struct stat there;
        lstat((tree + "/" + rel).c_str(), &there);
        // Two folders of one name merge instead of clashing, so the comparison goes on with their
        // contents. With Music on both sides and a.mp3 in both, existed becomes {Music,
        // Music/a.mp3} and just the file can clash.
        if (S_ISDIR(l.st_mode) && S_ISDIR(there.st_mode)) {
            if (DIR *d = opendir(src.c_str())) {
                while (dirent *e = readdir(d))
                    if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                        note_existing(src + "/" + e->d_name, rel + "/" + e->d_name);
                closedir(d);
            }
            return;
        }
        if (replace) return;
        // A staged link to this very source means the same file was added before, so repeating an
        // add reports no clash.
        const bool same = S_ISLNK(there.st_mode) && link_target(tree + "/" + rel) == src;
        if (!same) clash(src, rel);
    }

    // Reports without touching the tree. When the staged entry is a link, its target shows the
    // user which source holds the name.
    void clash(const std::string &src, const std::string &rel) {
        const std::string there = tree + "/" + rel;
        struct stat st;
        const bool is_link = lstat(there.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        report.left_out.push_back(rel + ": " + src +
                                  " left out, the selection holds another entry of that name" +
                                  (is_link ? " (from " + link_target(there) + ")" : ""));
    }

    // After the mirror: what the library left out or made differently.
    void settle(const std::string &src, const std::string &rel) {
        if (isoprofile::in_profile_root(src)) return;
        struct stat l;
        if (lstat(src.c_str(), &l) != 0) return;
        // For a rel without a slash rfind gives npos, and adding 1 wraps to 0, so "Music" yields
        // itself while "Music/a/x" yields "x".
        const std::string name = rel.substr(rel.rfind('/') + 1);
        // Tested before descending, so a litter folder goes as a whole and is listed as one path.
        // Litter in existed stays and is not listed.
        if (!keep_all && is_litter(name)) {
            if (!existed.count(rel)) {
                drop(rel);
                report.litter.push_back(rel);
            }
            return;
        }
        if (S_ISLNK(l.st_mode)) return link(src, rel);
        if (S_ISDIR(l.st_mode)) {
            struct stat here;
            // If something other than a folder holds the name in the tree, none of this folder's
            // contents were staged under it and there is nothing to settle.
            if (lstat((tree + "/" + rel).c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return;
            if (!folders_seen.insert({l.st_dev, l.st_ino}).second) return;
            DIR *d = opendir(src.c_str());
            if (!d) {
                report.left_out.push_back(rel + ": folder cannot be read, its contents left out");
                return;
            }
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    settle(src + "/" + e->d_name, rel + "/" + e->d_name);
            closedir(d);
            return;
        }
        if (!S_ISREG(l.st_mode)) {
            drop(rel);
            report.left_out.push_back(rel + ": " + kind_of(l.st_mode) +
                                      ", not a file an image can hold");
        }
    }

    // Settles one link of the source. The tests run from general to specific: target missing,
    // following switched off, target outside the data volumes, then by the target's type. Messages
    // show the target as written in the link, while the tree gets the resolved path.
    void link(const std::string &src, const std::string &rel) {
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
        const std::string there = tree + "/" + rel;
        struct stat now;
        const bool taken = lstat(there.c_str(), &now) == 0;
        if (S_ISREG(st.st_mode)) {
            // The tree already leads to the same file, so there is nothing to replace or report.
            if (taken && S_ISLNK(now.st_mode) && link_target(there) == real) return;
            if (taken && !replace) return clash(src, rel);
            // symlink fails on a name that exists, so the old entry has to go first.
            if (taken) LIB_Remove_Same_Name_File(there.c_str());
            if (symlink(real.c_str(), there.c_str()) != 0)
                throw Failure{kFailed, "cannot add " + rel +
                                           " to the selection: the staging "
                                           "tree's volume is full or not "
                                           "writable"};
            if (!taken)
                report.changed.push_back(rel + ": a link, selected as the file it leads to (" +
                                         real + ")");
        } else if (S_ISDIR(st.st_mode)) {
            // The folder is recorded before its contents are walked. If A holds a link back to A,
            // settle() has already entered A here, so the insert fails and the link is reported
            // instead of followed forever.
            if (!folders_seen.insert({st.st_dev, st.st_ino}).second) {
                report.left_out.push_back(rel + ": a link to " + target +
                                          ", a folder that is selected already (a loop)");
                return;
            }
            // A staged folder is kept and merged into; another kind of entry must give way before
            // mkdir can use the name.
            if (taken && !S_ISDIR(now.st_mode)) {
                if (!replace) return clash(src, rel);
                LIB_Remove_Same_Name_File(there.c_str());
            }
            if (!(taken && S_ISDIR(now.st_mode)) && mkdir(there.c_str(), 0777) != 0)
                throw Failure{kFailed, "cannot add " + rel +
                                           " to the selection: the staging "
                                           "tree's volume is full or not "
                                           "writable"};
            if (!taken)
                report.changed.push_back(rel + ": a link, selected as the folder it leads to (" +
                                         real + ")");
            DIR *d = opendir(real.c_str());
            while (dirent *e = d ? readdir(d) : nullptr) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                const std::string child = real + "/" + e->d_name;
                // The same sequence as for a whole source, per child. Noting must precede
                // mirroring, or entries the mirror has just made would count as existing.
                note_existing(child, rel + "/" + e->d_name);
                // Children are mirrored one by one into the new folder, so they end up under the
                // link's name and not under the name of the folder it leads to. A failure here is
                // reported and the walk goes on.
                if (LIB_Creat_ISO_Virtual_Path(child.c_str(), there.c_str(),
                                               replace ? ISOPROFILE_MIRROR_REPLACE : 0) != 0)
                    report.left_out.push_back(rel + "/" + e->d_name +
                                              ": could not be added whole (no room, or a "
                                              "folder that cannot be read)");
                settle(child, rel + "/" + e->d_name);
            }
            if (d) closedir(d);
        } else {
            report.left_out.push_back(rel + ": a link to " + target + ", " + kind_of(st.st_mode));
        }
    }
};

} // namespace

// Expects a single path component. With flags 0 a "*" matches a leading dot and slashes too, and
// case counts: "notes.txt~" and ".Trash-1000" are litter, "thumbs.db" is not.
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
    const Options opts = read_options(info);
    // The initialisers follow the order of Adder's fields, so reordering those means changing this
    // list. A non-empty link setting in the profile switches following on.
    Adder a{isoprofile::files::files_of(info).staging_tree(),
            replace,
            keep_all,
            opts.conf.link[0] != '\0',
            {},
            {},
            {}};
    // l describes the source as named, which may be a link; st describes what it resolves to.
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
        // Given the resolved path, because note_existing() returns before its clash report when
        // the source is a link.
        a.note_existing(where, name);
        // Without replace an occupied name is left as it is; the call above has reported it unless
        // it already leads to this file.
        if (!a.existed.count(name) || replace) {
            if (a.existed.count(name)) LIB_Remove_Same_Name_File((a.tree + "/" + name).c_str());
            if (symlink(where.c_str(), (a.tree + "/" + name).c_str()) != 0)
                throw Failure{volume_full(a.tree) ? kNoSpace : kFailed,
                              "cannot add " + given + " to " + info.displayName + ": " +
                                  (why_not_writable(a.tree).empty()
                                       ? "the staging tree's volume is full or not writable"
                                       : why_not_writable(a.tree))};
        }
        return a.report;
    }
    // A linked folder keeps the link's name too: it is added as a link inside a
    // folder is, followed since the user chose the link itself.
    const std::string link_name = s.substr(s.rfind('/') + 1);
    if (S_ISLNK(l.st_mode) && link_name != base) {
        // Overrides the profile's setting for this whole add, so links further down in the folder
        // are followed as well.
        a.follow = true;
        a.link(s, link_name);
        return a.report;
    }
    // Must run before the mirror, while the tree still shows what earlier adds left there.
    a.note_existing(where, base);
    if (LIB_Creat_ISO_Virtual_Path(s.c_str(), a.tree.c_str(),
                                   replace ? ISOPROFILE_MIRROR_REPLACE : 0) != 0) {
        const std::string why = why_not_writable(a.tree);
        throw Failure{
            volume_full(a.tree) ? kNoSpace : kFailed,
            "cannot add all of " + given + " to " + info.displayName + ": " +
                (why.empty() ? "the staging tree's volume is full or not "
                               "writable, or a folder cannot be read"
                             : why) +
                "; the selection is incomplete (free room, then: " + step(Step::AddReplace) + ")"};
    }
    // With replace, the entries noted before count as this add's own from here on. Otherwise
    // drop() would skip litter and special files whose names were in the tree before.
    if (replace) a.existed.clear();
    a.settle(where, base);
    return a.report;
}

} // namespace frontend
