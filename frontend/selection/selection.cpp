// SPDX-License-Identifier: MIT
#include "selection.hpp"
#include "catalogue.hpp"
#include "charsets.hpp"
#include "checksums.hpp"
#include "operations.hpp"
#include "paths.hpp"
#include "profile.hpp"
#include "profile_files.hpp"
#include "recovery.hpp"
#include "tree_lock.hpp"
#include "utf8.hpp"
#include "volumes.hpp"
#include "words.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace frontend {

using isoprofile::files::files_of;

namespace {

// Sorted by bytes, because readdir promises no order. A folder that cannot be opened gives an
// empty list, the same as an empty folder.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Appends the entry at rel and everything below it; returns its bytes and files.
void walk(const std::string &tree, const std::string &rel, int depth, Selection &sel) {
    // Entries are appended parent first, so a folder stands directly before everything below it.
    // An entry that vanished after its folder was listed is skipped without a word.
    const std::string abs = tree + "/" + rel;
    struct stat l;
    if (lstat(abs.c_str(), &l) != 0) return;
    SelectionEntry e;
    e.path = rel;
    e.name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    e.depth = depth;
    if (S_ISDIR(l.st_mode)) {
        e.folder = true;
        // The folder is remembered by index: the recursion appends to the same vector, which may
        // move its elements and leave a reference dangling.
        const size_t at = sel.entries.size();
        sel.entries.push_back(e);
        ++sel.folders;
        for (const std::string &n : names_in(abs)) {
            const size_t before = sel.entries.size();
            walk(tree, rel + "/" + n, depth + 1, sel);
            // Only direct children are added up, since a subfolder already carries the sums of all
            // below it. A folder with a file of 100 bytes and a subfolder holding one of 50 gets
            // 150 bytes and 2 files; counting deeper entries as well would count the 50 twice.
            for (size_t i = before; i < sel.entries.size(); ++i)
                if (!sel.entries[i].folder && sel.entries[i].depth == depth + 1) {
                    sel.entries[at].bytes += sel.entries[i].bytes;
                    ++sel.entries[at].files;
                } else if (sel.entries[i].folder && sel.entries[i].depth == depth + 1) {
                    sel.entries[at].bytes += sel.entries[i].bytes;
                    sel.entries[at].files += sel.entries[i].files;
                }
        }
        return;
    }
    if (S_ISLNK(l.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(abs.c_str(), target, sizeof target - 1);
        e.source = std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    struct stat st;
    // stat follows the link, so the size is that of the file it leads to. An entry whose file is
    // missing or unreadable is marked gone and still counts as a file, with 0 bytes.
    if (stat(abs.c_str(), &st) == 0 && access(abs.c_str(), R_OK) == 0)
        e.bytes = static_cast<uint64_t>(st.st_size);
    else
        e.gone = true;
    sel.entries.push_back(e);
    ++sel.files;
    sel.bytes += e.bytes;
}

// The settings stay as a running build took them up: its image lands in the
// destination, and is judged against the disc, that the profile names. (The
// selection may change: a build reads its own snapshot of it.)
void refuse_while_building(const IsoImgInfo &info) {
    // Both the library's status and read_status must say that a build is running; the second is
    // asked only when the first says so.
    if (LIB_Get_Create_ISO_Img_Status(&info) == ISOPROFILE_STATUS_CREATING &&
        read_status(Profile(info)).status == ISOPROFILE_STATUS_CREATING)
        throw Failure{kBuildRunning, std::string("a build of ") + info.displayName +
                                         " is running with these settings; change them "
                                         "when the build has ended"};
}

// Turns a path as the user gave it into the selection's own form and proves that the entry exists.
// The callers here that change the tree hold its lock while they call this, so the answer still
// holds when they act on it.
std::string entry_of(const IsoImgInfo &info, const std::string &given) {
    const std::string rel = selection_path(given);
    if (rel.empty()) throw Failure{kUsage, "name an entry of the selection, not all of it"};
    const std::string abs = files_of(info).staging_tree() + "/" + rel;
    struct stat st;
    // lstat, so that a link whose file is gone is still an entry and can be removed or renamed.
    if (lstat(abs.c_str(), &st) != 0)
        throw Failure{kMissing, given + ": not in the selection of " + info.displayName +
                                    step(Step::Show, &info)};
    return rel;
}

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

// Finds the first child element of that name. A null parent gives null, so calls can be nested
// without a test between them, and the type test passes over the text nodes that indentation
// makes.
xmlNode *child(xmlNode *parent, const char *name) {
    for (xmlNode *n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && !xmlStrcmp(n->name, BAD_CAST name)) return n;
    return nullptr;
}

// Writes the record into the configuration file: beside it, synced, renamed.
void store_options(const IsoImgInfo &info, IsoImgConf conf, const std::string &destination) {
    // conf is a copy, so pointing its destination at a new string leaves the caller's record
    // alone. The old file stays untouched until the rename at the end; each failure before that
    // throws with the settings as they were.
    const std::string path = files_of(info).config();
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET));
    xmlNode *item =
        doc ? child(child(xmlDocGetRootElement(doc.get()), "isoimgiteminfo"), "item") : nullptr;
    // Without the recover option xmlReadFile gives null for text that is not well formed, so a
    // document that exists has a root element whose name can be read.
    if (!doc || xmlStrcmp(xmlDocGetRootElement(doc.get())->name, BAD_CAST "isoimginfo") || !item)
        throw Failure{kMissing, std::string(info.displayName) + ": configuration unreadable"};
    // The write callback replaces the record's destination text with its own copy.
    conf.pIsoImgFilePath = strdup(destination.c_str());
    IsoImgConf *pc = &conf;
    const int written =
        conf.pIsoImgFilePath ? LIB_Write_Content_Iso_Image_Conf(doc.get(), 1, &item, &pc) : -1;
    // Frees whatever the record points to by now, which is the callback's copy if it put one
    // there. This comes before the test of written, so that the throw leaks nothing.
    free(conf.pIsoImgFilePath);
    if (written != ISOPROFILE_XML_SAVE)
        throw Failure{kUsage, "the settings hold text the configuration cannot keep"};
    xmlChar *mem = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &mem, &len, "UTF-8", 1);
    // The temporary file lies in the same folder, so the rename stays on one file system and swaps
    // the files in one step: a reader sees the old settings or the new, never half of them.
    std::string tmp = path + ".XXXXXX";
    const int fd = mem && len > 0 ? mkstemp(&tmp[0]) : -1;
    // A short write counts as a failure. mkstemp creates the file for its owner alone, hence the
    // fchmod, and fsync comes before the rename so that a crash cannot leave the name on data that
    // never reached the disk.
    bool ok = fd >= 0 && write(fd, mem, static_cast<size_t>(len)) == len && fchmod(fd, 0644) == 0 &&
              fsync(fd) == 0;
    // close stands first in the expression so that it runs even when an earlier step failed.
    if (fd >= 0) ok = close(fd) == 0 && ok;
    xmlFree(mem);
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (fd >= 0) unlink(tmp.c_str());
        throw Failure{kFailed, std::string(info.displayName) +
                                   ": the settings could not be stored (the volume is full or "
                                   "not writable); they are unchanged"};
    }
}

} // namespace

// Brings a path to the form the selection uses: no slash at either end and none doubled, so
// "/a//b/" becomes "a/b". An empty result stands for the whole selection. Refusing "." and ".."
// keeps the path from climbing out of the staging tree.
std::string selection_path(const std::string &given) {
    std::string out;
    size_t start = 0;
    // The bound is inclusive: an empty path, or the place after a closing slash, gives one last
    // empty part, which is dropped, and start then passes the size and ends the loop.
    while (start <= given.size()) {
        size_t end = given.find('/', start);
        if (end == std::string::npos) end = given.size();
        const std::string part = given.substr(start, end - start);
        if (part == "." || part == "..")
            throw Failure{kUsage, given + ": a path of the selection has no \".\" or \"..\""};
        if (!part.empty()) out += (out.empty() ? "" : "/") + part;
        start = end + 1;
    }
    return out;
}

Selection read_selection(const IsoImgInfo &info, const std::string &under) {
    const std::string tree = files_of(info).staging_tree();
    struct stat st;
    if (stat(tree.c_str(), &st) != 0)
        throw Failure{kMissing, std::string(info.displayName) +
                                    " has no staging tree (restore it with: " +
                                    step(Step::Revert, &info) + ")"};
    Selection sel;
    const std::string rel = selection_path(under);
    if (rel.empty()) {
        for (const std::string &n : names_in(tree))
            walk(tree, n, 0, sel);
        return sel;
    }
    // Called for its refusal alone: it throws when the entry does not exist, where walk would just
    // return nothing.
    entry_of(info, rel);
    walk(tree, rel, 0, sel);
    // The folder asked for is the first entry and walk has counted it, but folders is to count
    // those inside it. The size is tested first because the entry may have vanished since the
    // check.
    sel.folders -= sel.entries.size() && sel.entries[0].folder ? 1 : 0;
    return sel;
}

SelectionInBackground::SelectionInBackground(const IsoImgInfo &info, const std::string &under) {
    // What read_selection refuses at once is refused here, as it refuses it.
    const std::string tree = files_of(info).staging_tree();
    struct stat st;
    const std::string rel = stat(tree.c_str(), &st) == 0 ? selection_path(under) : "";
    if (stat(tree.c_str(), &st) != 0 ||
        (!rel.empty() && lstat((tree + "/" + rel).c_str(), &st) != 0)) {
        // Run in the caller's thread, so that the refusal is thrown from the constructor. Should
        // the entry have appeared in the meantime, sel_ is simply filled and no thread is started.
        sel_ = read_selection(info, under);
        return;
    }
    // info and under are copied, since the caller's own may be gone while the thread still reads.
    // The object itself is used through this and has to outlive the thread, which the destructor's
    // join ensures.
    auto read = [this, info, under] {
        try {
            sel_ = read_selection(info, under);
        } catch (...) {
            // An exception that left the thread's function would end the program, so it is kept
            // for get to throw again.
            failed_ = std::current_exception();
        }
    };
    try {
        reading_ = std::thread(read);
    } catch (const std::system_error &) {
        read(); // no thread to be had: here and now
    }
}

SelectionInBackground::~SelectionInBackground() {
    // Destroying a thread that was not joined ends the program, and this one may still be writing
    // to sel_.
    if (reading_.joinable()) reading_.join();
}

// The join comes before failed_ and sel_ are looked at, as the thread writes both. The selection
// is moved out, so only the first call gets it.
Selection SelectionInBackground::get() {
    if (reading_.joinable()) reading_.join();
    if (failed_) std::rethrow_exception(failed_);
    return std::move(sel_);
}

void remove_entries(const IsoImgInfo &info, const std::vector<std::string> &paths) {
    // One change of the tree at a time (an add, a save, a restore, a snapshot).
    const isoprofile::TreeLock lock(files_of(info).dir, files_of(info).name,
                                    isoprofile::TreeLock::Exclusive);
    // Every path is checked before the first removal, so one wrong name leaves the selection as it
    // was.
    std::vector<std::string> rels;
    for (const std::string &p : paths)
        rels.push_back(entry_of(info, p));
    const std::string tree = files_of(info).staging_tree();
    for (const std::string &rel : rels) {
        const std::string abs = tree + "/" + rel;
        LIB_Remove_Same_Name_File(abs.c_str());
        struct stat st;
        // Success is judged by whether the entry is gone. A failure here stops the loop, and
        // entries already removed stay removed.
        if (lstat(abs.c_str(), &st) == 0)
            throw Failure{kFailed, rel + " could not be taken out of the selection of " +
                                       info.displayName + " (no permission to change " + tree +
                                       "?)"};
    }
}

namespace {

// Where the last removal is kept: beside the staging tree, so that a rename
// moves each entry there and back whole, and outside it, so that no archive or
// build sees it. "list" holds the entries' paths in hex, one a line, in order.
std::string kept_removal(const IsoImgInfo &info) {
    return std::string(info.profilePath) + "/.last-removal";
}

// A name may hold a line break, which would split its line in the list; hex digits cannot. "a/b"
// becomes "612f62".
std::string hex_of(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Taken as unsigned, since a byte from 0x80 up could otherwise be negative and index before
    // the table.
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads what hex_of writes, thus lower-case digits only: "2f" gives 2 * 16 + 15 = 47, the slash.
// An odd digit at the end is ignored.
std::string text_of_hex(const std::string &h) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(digit(h[i]) * 16 + digit(h[i + 1]));
    return out;
}

} // namespace

// Deletes the kept entries for good, after which there is nothing to undo. The callers in view
// hold the tree's lock.
void forget_removal(const IsoImgInfo &info) {
    const std::string kept = kept_removal(info);
    struct stat st;
    if (lstat(kept.c_str(), &st) == 0) LIB_Remove_Same_Name_File(kept.c_str());
}

void remove_entries_undoably(const IsoImgInfo &info, const std::vector<std::string> &paths) {
    // One change of the tree at a time (an add, a save, a restore, a snapshot).
    const isoprofile::TreeLock lock(files_of(info).dir, files_of(info).name,
                                    isoprofile::TreeLock::Exclusive);
    std::vector<std::string> given, rels;
    for (const std::string &p : paths)
        given.push_back(entry_of(info, p));
    // An entry inside another one removed goes with it.
    for (const std::string &rel : given) {
        // An entry inside another has to be dropped: once its folder has moved, its own path no
        // longer exists and the rename would fail. The slash is tested so that "a/b" counts as
        // inside "a" but "ab" does not.
        bool inside = false;
        for (const std::string &other : given)
            inside =
                inside || (rel.size() > other.size() && rel.compare(0, other.size(), other) == 0 &&
                           rel[other.size()] == '/');
        // The same entry named twice is moved once, for the same reason.
        if (!inside && std::find(rels.begin(), rels.end(), rel) == rels.end()) rels.push_back(rel);
    }
    // Only the latest removal can be undone. The older one goes after the paths have been checked,
    // so a wrong name does not cost it, and before mkdir, which fails on a folder that exists.
    forget_removal(info);
    const std::string kept = kept_removal(info), tree = files_of(info).staging_tree();
    if (mkdir(kept.c_str(), 0700) != 0)
        throw Failure{kFailed, "the removal could not be kept for an undo in " + kept};
    std::string list;
    for (size_t k = 0; k < rels.size(); ++k) {
        // Entries are kept under their number in the list, so "a/x" and "b/x" do not collide as 0
        // and 1. undo_removal relies on the same numbering.
        const std::string from = tree + "/" + rels[k], to = kept + "/" + std::to_string(k);
        // When a move fails, those before it are already listed and can still be undone.
        if (rename(from.c_str(), to.c_str()) != 0)
            throw Failure{kFailed, rels[k] + " could not be taken out of the selection of " +
                                       info.displayName + ": " + strerror(errno)};
        list += hex_of(rels[k]) + "\n";
        // The list is written after each move: an interrupted removal is undone as far as it went.
        FILE *f = fopen((kept + "/list").c_str(), "w");
        if (f) {
            fputs(list.c_str(), f);
            fclose(f);
        }
    }
}

std::vector<std::string> undo_removal(const IsoImgInfo &info) {
    // One change of the tree at a time (an add, a save, a restore, a snapshot).
    const isoprofile::TreeLock lock(files_of(info).dir, files_of(info).name,
                                    isoprofile::TreeLock::Exclusive);
    const std::string kept = kept_removal(info), tree = files_of(info).staging_tree();
    std::vector<std::string> rels;
    if (FILE *f = fopen((kept + "/list").c_str(), "r")) {
        // Room for a path of 4096 bytes: 8192 hex digits, the line break and the closing NUL.
        char line[2 * 4096 + 2];
        while (fgets(line, sizeof line, f)) {
            std::string h = line;
            if (!h.empty() && h.back() == '\n') h.pop_back();
            if (!h.empty()) rels.push_back(text_of_hex(h));
        }
        fclose(f);
    }
    // A list that is missing and one that is empty are treated alike.
    if (rels.empty()) throw Failure{kMissing, "there is no removal to undo"};
    struct stat st;
    // All the places are checked before anything moves, because rename would silently replace a
    // file that has since been added under the same name.
    for (const std::string &rel : rels)
        if (lstat((tree + "/" + rel).c_str(), &st) == 0)
            throw Failure{kMissing,
                          rel + " is in the selection again: the removal cannot be undone"};
    // For "a/b/c" the inner loop makes "a" and then "a/b". The result of mkdir is not looked at,
    // since the folders are usually there; if one really cannot be made, the rename below fails
    // and reports it.
    for (size_t k = 0; k < rels.size(); ++k) {
        // A folder the entry was in, removed since: made again, empty.
        for (size_t slash = rels[k].find('/'); slash != std::string::npos;
             slash = rels[k].find('/', slash + 1))
            mkdir((tree + "/" + rels[k].substr(0, slash)).c_str(), 0755);
        const std::string from = kept + "/" + std::to_string(k), to = tree + "/" + rels[k];
        if (rename(from.c_str(), to.c_str()) != 0)
            throw Failure{kFailed, rels[k] + " could not be put back: " + strerror(errno)};
    }
    // By now each entry is back in the tree, so only the list is left to delete.
    forget_removal(info);
    return rels;
}

std::string rename_entry(const IsoImgInfo &info, const std::string &path,
                         const std::string &new_name) {
    // One change of the tree at a time (an add, a save, a restore, a snapshot).
    const isoprofile::TreeLock lock(files_of(info).dir, files_of(info).name,
                                    isoprofile::TreeLock::Exclusive);
    const std::string rel = entry_of(info, path);
    // Without a slash the entry stays in its folder, so this is a rename and never a move. A NUL
    // would cut the name short where it is passed on as a C string.
    if (new_name.empty() || new_name == "." || new_name == ".." ||
        new_name.find('/') != std::string::npos || new_name.find('\0') != std::string::npos)
        throw Failure{kUsage, "\"" + new_name + "\": a new name is one name, without \"/\""};
    // Only the new name is tested, so an entry whose present name is not valid UTF-8 can still be
    // given a proper one.
    if (!isoprofile::valid_utf8(new_name)) throw Failure{kUsage, "the new name is not valid UTF-8"};
    // Counted in bytes, not letters: 128 letters of two bytes each make 256 and are refused.
    if (new_name.size() > 255) throw Failure{kUsage, "a name has at most 255 bytes"};
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    // "a/b" renamed to "c" gives "a/c"; an entry at the top has no parent, and a joining slash
    // would spoil its path.
    const std::string to_rel = parent.empty() ? new_name : parent + "/" + new_name;
    const std::string tree = files_of(info).staging_tree();
    const std::string from = tree + "/" + rel, to = tree + "/" + to_rel;
    // Has to come before the test for an existing entry, which would find the entry itself and
    // refuse.
    if (from == to) return to_rel;
    struct stat st;
    // rename would replace a file of that name without asking. The lock held above keeps other
    // holders of it from adding one between this test and the rename.
    if (lstat(to.c_str(), &st) == 0)
        throw Failure{kFailed, to_rel + " is already in the selection: remove it first or "
                                        "choose another name"};
    if (rename(from.c_str(), to.c_str()) != 0)
        throw Failure{kFailed, rel + " could not be renamed: " + strerror(errno)};
    return to_rel;
}

// All changes are gathered in copies and checked first, and the configuration is written once at
// the end, so a refused change leaves it as it was.
std::vector<std::string> change_settings(const IsoImgInfo &info, const SettingsChange &c) {
    refuse_while_building(info);
    Config o = read_config(info);
    if (!o.ok())
        throw Failure{kMissing, std::string(info.displayName) + ": configuration unreadable"};
    IsoImgConf conf = o.conf;
    std::string dest = o.destination;
    if (c.dest) dest = checked_destination(*c.dest);
    apply_options(c.options, conf);
    // As create: the destination's volume holds the size class.
    if ((c.dest || c.options.size) &&
        LIB_Is_Enough_Partition_Size1(dest.c_str(), conf.lmtSize) == ISOPROFILE_ERR_NO_SPACE) {
        // Worded as a pair, so that free and needed space that are nearly equal do not read as the
        // same figure.
        const SizesApart f = human_bytes_apart(
            free_bytes(dest), bytes_of_kb(size_class_kb(size_class_of(conf.lmtSize))));
        throw Failure{kNoSpace, "not enough free space on " + isoprofile::volume_of(dest) + ": " +
                                    f.first + " free, " + f.second + " needed for a " +
                                    size_class_word(conf.lmtSize) + " image"};
    }
    // The status as it is now, not as read before the checks.
    const int status = LIB_Get_Create_ISO_Img_Status(&info);
    // Writing back the status read at the start could undo one set since then. A negative answer
    // is no status, and the one read earlier is kept.
    if (status >= 0) conf.creatIsoImgstatus = status;
    store_options(info, conf, dest);
    // Checksums and recovery data have calls of their own, made only once the configuration is
    // stored, so a failure there leaves these two as they were.
    if (c.checksums) set_checksums_setting(info, *c.checksums);
    if (c.recovery) set_recovery_setting(info, *c.recovery);
    std::vector<std::string> warnings;
    if (c.options[ImageOption::FollowLinks] == false)
        warnings.push_back("without following links the image holds the staging tree's links, "
                           "not the files");
    if ((c.options[ImageOption::Udf] || c.options[ImageOption::LimitedSize]) &&
        !udf_kept_warning(conf).empty())
        warnings.push_back(udf_kept_warning(conf));
    // The settings are already stored at this point: warnings inform and stop nothing.
    return warnings;
}

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out.push_back(digits[ch >> 4]);
        out.push_back(digits[ch & 15]);
    }
    return out;
}

void put_name(nlohmann::json &into, const std::string &key, const std::string &text) {
    into[key] = text;
    // Text that is not valid UTF-8 loses its odd bytes when json_text writes it, so the exact
    // bytes go beside it in hex: for the key "name", the bytes 61 FF add "nameHex" with "61ff".
    if (!isoprofile::valid_utf8(text)) into[key + "Hex"] = to_hex(text);
}

std::string json_text(const nlohmann::json &j, int indent) {
    // By default dump throws on invalid UTF-8; with replace such bytes come out as U+FFFD. The
    // false leaves other letters as they are instead of escaping them, and a negative indent puts
    // everything on one line.
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace frontend
