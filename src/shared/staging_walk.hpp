// SPDX-License-Identifier: MIT
// The launch's one walk of a staging tree: whether everything in it stays on the
// volumes, and an upper bound of the image genisoimage would make of it. The
// check before a build runs the same walk, so that it sees every entry the
// launch refuses, and runs it before anything that follows links.
//
// A source swapped for a link after mirroring (to a file its user could not read,
// or to a folder) would otherwise be followed into the image; and the bound lets
// the launch skip genisoimage's dry run (a second pass over every file, and the
// largest memory peak of the library) when the image fits for certain.
//
// The bound, in 2048-byte sectors, counts each part of the image at its largest:
//   file data        every file's size rounded up to a sector (ISO 9660, Joliet
//                    and UDF share the data);
//   ISO 9660         a directory record is at most 255 bytes and none crosses a
//                    sector, so 8 a sector: "." and ".." and one per entry, one
//                    more per folder (a folder moved out of a deep tree keeps a
//                    placeholder);
//   Rock Ridge       what does not fit a record goes to continuation areas: at
//                    most 512 bytes an entry (a 255-byte name, times, modes),
//                    plus the target of a link that is kept as a link;
//   Joliet           records of at most 255 bytes (103 UTF-16 units), 8 a sector;
//   UDF              a file entry sector for every file and folder, and file
//                    identifiers of at most 552 bytes (a 255-character name in
//                    16-bit units) per entry, 40 for the parent;
//   path tables      four (ISO 9660 and Joliet, two byte orders each), at most
//                    264 and 215 bytes a folder;
//   fixed            system area, volume descriptors, UDF anchors and sequences,
//                    the padding to 32 KiB: 1,200 sectors.
// Each folder's share is rounded up to whole sectors, and one sector more.
#pragma once

#include "volumes.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace isoprofile {

struct StagingWalk {
    // Every entry is a real folder, a regular file or a link; every link is
    // canonical and absolute, on a mounted volume, each component of its target
    // an existing folder that is not a link, ending in a regular file.
    bool confined = false;
    // An upper bound of the image in kilobytes (1000 bytes), whatever the names,
    // for the options the library allows (Rock Ridge, Joliet with long names,
    // UDF, links followed); meaningful when confined.
    uint64_t bound_kb = 0;
    // Asked with a time: an entry of the tree (its root included) was changed
    // after it; meaningful when confined (the walk then saw every entry).
    bool changed = false;
    // The snapshot could not be written whole (its sink refused an entry).
    bool snapshot_failed = false;
};

// Why the walk refuses an entry.
enum class Refusal {
    Unreadable,     // a folder that cannot be read, or an entry that cannot be looked at
    NotFileOrLink,  // neither a folder, a regular file nor a link (a device, a pipe)
    NotCanonical,   // a link that is relative or holds ".", ".." or "//"
    OffTheVolumes,  // a link to a place on no mounted volume
    ThroughALink,   // a folder on the way to the target is gone or is a link
    TargetGone,     // the target does not exist
    TargetFolder,   // the target is a folder
    TargetLink,     // the target is itself a link
    TargetNotAFile, // the target is something else
};

// Where a walk that takes a snapshot puts what it accepts: each folder (its path
// in the tree, "a/b") before its entries, and each file with the identity it was
// checked with (source: a link's target; empty for a regular file of the tree
// itself). False from either stops the walk: the snapshot cannot be made whole.
class SnapshotSink {
  public:
    virtual ~SnapshotSink() = default;
    virtual bool folder(const std::string &path) = 0;
    virtual bool file(const std::string &path, const std::string &source,
                      const struct stat &st) = 0;
};

struct RefusedEntry {
    std::string path;   // relative to the staging tree
    std::string target; // a link's target; empty for other entries
    Refusal why;
};

namespace staging_walk_detail {

constexpr uint64_t kSector = 2048;
constexpr uint64_t kFixedSectors = 1200;
constexpr uint64_t kRecordsPerSector = 8;
constexpr uint64_t kContinuationPerEntry = 512;
constexpr uint64_t kUdfIdentifier = 552, kUdfParentIdentifier = 40;
constexpr uint64_t kIsoPathEntry = 264, kJolietPathEntry = 215;

inline uint64_t sectors_for(uint64_t bytes) {
    return (bytes + kSector - 1) / kSector;
}

// Entries are read relative to their folder's descriptor, and a link target's
// folders are checked once per distinct folder. The launch stops at the first
// refusal; a walk that lists refusals goes on past each (never into a refused
// entry) and keeps the path of the folder it is in.
class Walker {
  public:
    Walker(std::vector<RefusedEntry> *refused, const struct timespec *since,
           SnapshotSink *sink = nullptr)
        : refused_(refused), since_(since), sink_(sink) {}
    ~Walker() {
        if (folder_fd_ >= 0) close(folder_fd_);
    }
    Walker(const Walker &) = delete;
    Walker &operator=(const Walker &) = delete;

    // The tree's root: its own time (its entries' are looked at by tree()).
    void note_root(int dir_fd) {
        struct stat st;
        if (watching() && fstat(dir_fd, &st) == 0) note(st);
    }

    bool tree(int dir_fd) { return folder(dir_fd, nullptr); }

    // One folder (dir_fd, closed here); its subfolders walked in turn, or, with
    // pending, up to room of them opened and left there for a walker of the same
    // tree to take (the others walked here: open folders are counted descriptors).
    bool folder(int dir_fd, std::vector<int> *pending, size_t room = 0) {
        DIR *d = fdopendir(dir_fd);
        if (!d) {
            close(dir_fd);
            return refuse("", "", Refusal::Unreadable);
        }
        struct Closer {
            DIR *d;
            ~Closer() { closedir(d); }
        } closer{d};
        ++folders_;
        uint64_t entries = 0, continuation = 0, subfolders = 0;
        bool ok = true;
        while (ok || refused_) {
            struct dirent *e = readdir(d);
            if (!e) break;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            ++entries;
            // The entry's kind from the folder listing when the file system gives
            // it: a link needs no status of its own, only its target's.
            struct stat st;
            bool entry_ok;
            if (e->d_type == DT_LNK) {
                if (watching() && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    note(st);
                entry_ok = link(dirfd(d), e->d_name, continuation);
            } else if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                entry_ok = refuse(e->d_name, "", Refusal::Unreadable);
            } else if (S_ISDIR(st.st_mode)) {
                note(st);
                ++subfolders;
                const int sub =
                    openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) {
                    entry_ok = refuse(e->d_name, "", Refusal::Unreadable);
                } else if (sink_ && !sink_->folder(where_ + e->d_name)) {
                    close(sub);
                    ok = false;
                    sink_failed_ = true;
                    break;
                } else if (pending && pending->size() < room) {
                    pending->push_back(sub);
                    entry_ok = true;
                } else if (offer_ && offer_(sub)) {
                    entry_ok = true;
                } else {
                    const size_t kept = where_.size();
                    if (refused_ || sink_) where_ += std::string(e->d_name) + "/";
                    entry_ok = tree(sub);
                    where_.resize(kept);
                }
            } else if (S_ISLNK(st.st_mode)) {
                note(st);
                entry_ok = link(dirfd(d), e->d_name, continuation);
            } else if (S_ISREG(st.st_mode)) {
                note(st);
                entry_ok = true;
                data_sectors_ += sectors_for(static_cast<uint64_t>(st.st_size));
                if (sink_ && !sink_->file(where_ + e->d_name, "", st)) {
                    sink_failed_ = true;
                    ok = false;
                    break;
                }
            } else {
                entry_ok = refuse(e->d_name, "", Refusal::NotFileOrLink);
            }
            ok = ok && entry_ok;
        }
        ++udf_entries_; // the folder's own file entry
        udf_entries_ += entries - subfolders;
        const uint64_t records = entries + 2 + subfolders;
        metadata_sectors_ += (records + kRecordsPerSector - 1) / kRecordsPerSector; // ISO 9660
        metadata_sectors_ += sectors_for(entries * kContinuationPerEntry + continuation) + 1;
        metadata_sectors_ += (entries + 2 + kRecordsPerSector - 1) / kRecordsPerSector; // Joliet
        metadata_sectors_ += sectors_for(entries * kUdfIdentifier + kUdfParentIdentifier) + 1;
        return ok;
    }

    // Where a folder found at any depth may go for another walker to take (true:
    // taken, its descriptor with it), so that a deep tree is shared out too.
    void share_folders_with(std::function<bool(int)> offer) { offer_ = std::move(offer); }

    bool changed() const { return changed_; }
    // The snapshot's sink refused an entry (no room, no permission).
    bool sink_failed() const { return sink_failed_; }

    // What another walker found in other folders of the same tree, added.
    void add(const Walker &other) {
        folders_ += other.folders_;
        udf_entries_ += other.udf_entries_;
        data_sectors_ += other.data_sectors_;
        metadata_sectors_ += other.metadata_sectors_;
        changed_ = changed_ || other.changed_;
    }

    uint64_t bound_kb() const {
        const uint64_t path_tables =
            2 * (sectors_for(folders_ * kIsoPathEntry) + sectors_for(folders_ * kJolietPathEntry));
        const uint64_t sectors =
            kFixedSectors + data_sectors_ + metadata_sectors_ + udf_entries_ + path_tables;
        return (sectors * kSector + 999) / 1000;
    }

  private:
    // Times are compared until one entry is found changed.
    bool watching() const { return since_ && !changed_; }
    void note(const struct stat &st) {
        if (!watching()) return;
        const struct timespec &t = st.st_mtim;
        changed_ =
            t.tv_sec != since_->tv_sec ? t.tv_sec > since_->tv_sec : t.tv_nsec > since_->tv_nsec;
    }

    // Always false, so that a caller returns it.
    bool refuse(const char *name, const std::string &target, Refusal why) {
        if (refused_) {
            std::string path = where_ + name;
            if (!path.empty() && path.back() == '/') path.pop_back();
            refused_->push_back({path, target, why});
        }
        return false;
    }

    bool link(int dir_fd, const char *name, uint64_t &continuation) {
        char buf[PATH_MAX];
        ssize_t n = readlinkat(dir_fd, name, buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
            return refuse(name, "", Refusal::Unreadable);
        target_.assign(buf, static_cast<size_t>(n));
        const std::string &target = target_;
        // Canonical, as the mirror writes it: no "." or ".." and no empty component.
        if (target[0] != '/' || target.find("/./") != std::string::npos ||
            target.find("/../") != std::string::npos || target.find("//") != std::string::npos ||
            target.back() == '/')
            return refuse(name, target, Refusal::NotCanonical);
        const size_t last = target.rfind('/');
        // Links of one source folder follow each other: that folder was checked
        // and opened for the link before.
        const bool same_folder =
            folder_fd_ >= 0 && folder_.size() == last && target.compare(0, last, folder_) == 0;
        if (!same_folder) {
            if (!on_volume(target)) return refuse(name, target, Refusal::OffTheVolumes);
            const std::string folder = target.substr(0, last);
            if (!checked_.count(folder)) {
                for (size_t slash = target.find('/', 1);
                     slash != std::string::npos && slash <= last;
                     slash = target.find('/', slash + 1))
                    if (!real_dir(target.substr(0, slash)))
                        return refuse(name, target, Refusal::ThroughALink);
            }
            open_folder(folder);
        }
        struct stat st;
        // The target by its name in its folder's descriptor, or by its whole path
        // when the folder cannot be opened.
        const int got = folder_fd_ >= 0 ? fstatat(folder_fd_, target.c_str() + last + 1, &st,
                                                  AT_SYMLINK_NOFOLLOW)
                                        : lstat(target.c_str(), &st);
        if (got != 0) return refuse(name, target, Refusal::TargetGone);
        if (S_ISDIR(st.st_mode)) return refuse(name, target, Refusal::TargetFolder);
        if (S_ISLNK(st.st_mode)) return refuse(name, target, Refusal::TargetLink);
        if (!S_ISREG(st.st_mode)) return refuse(name, target, Refusal::TargetNotAFile);
        data_sectors_ += sectors_for(static_cast<uint64_t>(st.st_size));
        if (sink_ && !sink_->file(where_ + name, target, st)) {
            sink_failed_ = true;
            return false;
        }
        // Kept as a link when links are not followed: its target in Rock Ridge.
        size_t components = 0;
        for (char c : target)
            components += c == '/';
        continuation += target.size() + 5 * components + 64;
        return true;
    }
    // The folder of the links' targets, found real (no link on its way) just before.
    void open_folder(const std::string &folder) {
        if (folder_fd_ >= 0) close(folder_fd_);
        folder_ = folder;
        folder_fd_ = open(folder.empty() ? "/" : folder.c_str(),
                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // on_mounted_volume, asked once per volume.
    bool on_volume(const std::string &target) {
        const std::string volume = volume_of(target);
        if (!volume.empty() && mounted_.count(volume)) return true;
        if (!on_mounted_volume(target)) return false;
        mounted_.insert(volume);
        return true;
    }
    bool real_dir(const std::string &dir) {
        if (checked_.count(dir)) return true;
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        checked_.insert(dir);
        return true;
    }

    std::vector<RefusedEntry> *refused_;
    const struct timespec *since_;
    SnapshotSink *sink_;
    std::function<bool(int)> offer_;
    bool changed_ = false, sink_failed_ = false;
    std::string where_;                       // the folder walked, "a/b/", when listing
    std::unordered_set<std::string> checked_; // folders found real, not links
    std::unordered_set<std::string> mounted_; // volumes found mounted
    std::string target_;                      // the link read last
    std::string folder_;                      // its target's folder, opened as folder_fd_
    int folder_fd_ = -1;
    uint64_t folders_ = 0, udf_entries_ = 0, data_sectors_ = 0, metadata_sectors_ = 0;
};

} // namespace staging_walk_detail

// With refused, every entry the launch would refuse is listed there, not only
// the first. With since, whether an entry was changed after that time. With
// sink, every entry accepted is handed to it as it is checked: the snapshot holds
// exactly what the walk saw (confined is false when the sink refused an entry).
inline StagingWalk walk_staging_tree(const std::string &tree,
                                     std::vector<RefusedEntry> *refused = nullptr,
                                     const struct timespec *since = nullptr,
                                     SnapshotSink *sink = nullptr) {
    StagingWalk out;
    const int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (refused) refused->push_back({"", "", Refusal::Unreadable});
        return out;
    }
    staging_walk_detail::Walker w(refused, since, sink);
    w.note_root(fd);
    out.confined = w.tree(fd);
    if (out.confined) out.bound_kb = w.bound_kb();
    out.changed = w.changed();
    out.snapshot_failed = w.sink_failed();
    return out;
}

} // namespace isoprofile
