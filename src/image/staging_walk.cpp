// SPDX-License-Identifier: MIT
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
#include "staging_walk.hpp"

#include "../core/owners.hpp"
#include "../profile/volumes.hpp"

#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace isoprofile {

namespace {

constexpr uint64_t kSector = 2048;
constexpr uint64_t kFixedSectors = 1200;
constexpr uint64_t kRecordsPerSector = 8;
constexpr uint64_t kContinuationPerEntry = 512;
constexpr uint64_t kUdfIdentifier = 552, kUdfParentIdentifier = 40;
constexpr uint64_t kIsoPathEntry = 264, kJolietPathEntry = 215;

uint64_t sectors_for(uint64_t bytes) {
    return (bytes + kSector - 1) / kSector;
}

// Entries are read relative to their folder's descriptor (no path is built for
// them), and a link target's folders are checked once per distinct folder.
class Walker {
  public:
    bool tree(int dir_fd) {
        DIR *d = fdopendir(dir_fd);
        if (!d) {
            close(dir_fd);
            return false;
        }
        DirHandle owner(d);
        ++folders_;
        uint64_t entries = 0, continuation = 0, subfolders = 0;
        bool ok = true;
        while (ok) {
            struct dirent *e = readdir(d);
            if (!e) break;
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            ++entries;
            // The entry's kind from the folder listing when the file system gives
            // it: a link needs no status of its own, only its target's.
            struct stat st;
            if (e->d_type == DT_LNK) {
                ok = link(dirfd(d), e->d_name, continuation);
            } else if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ok = false;
            } else if (S_ISDIR(st.st_mode)) {
                ++subfolders;
                const int sub =
                    openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                ok = sub >= 0 && tree(sub);
            } else if (S_ISLNK(st.st_mode)) {
                ok = link(dirfd(d), e->d_name, continuation);
            } else {
                ok = S_ISREG(st.st_mode);
                data_sectors_ += sectors_for(static_cast<uint64_t>(st.st_size));
            }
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

    uint64_t bound_kb() const {
        const uint64_t path_tables =
            2 * (sectors_for(folders_ * kIsoPathEntry) + sectors_for(folders_ * kJolietPathEntry));
        const uint64_t sectors =
            kFixedSectors + data_sectors_ + metadata_sectors_ + udf_entries_ + path_tables;
        return (sectors * kSector + 999) / 1000;
    }

  private:
    bool link(int dir_fd, const char *name, uint64_t &continuation) {
        char buf[PATH_MAX];
        ssize_t n = readlinkat(dir_fd, name, buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
        const std::string target(buf, static_cast<size_t>(n));
        // Canonical, as the mirror writes it: no "." or ".." and no empty component.
        if (target.find("/./") != std::string::npos || target.find("/../") != std::string::npos ||
            target.find("//") != std::string::npos || target.back() == '/' || !on_volume(target))
            return false;
        const size_t last = target.rfind('/');
        if (!checked_.count(target.substr(0, last))) {
            for (size_t slash = target.find('/', 1); slash != std::string::npos && slash <= last;
                 slash = target.find('/', slash + 1))
                if (!real_dir(target.substr(0, slash))) return false;
        }
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        data_sectors_ += sectors_for(static_cast<uint64_t>(st.st_size));
        // Kept as a link when links are not followed: its target in Rock Ridge.
        size_t components = 0;
        for (char c : target)
            components += c == '/';
        continuation += target.size() + 5 * components + 64;
        return true;
    }
    // on_mounted_volume, asked once per volume.
    bool on_volume(const std::string &target) {
        const size_t end = target.find('/', strlen(kVolumesRoot) + 1);
        const std::string volume = target.substr(0, end);
        if (mounted_.count(volume)) return true;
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

    std::unordered_set<std::string> checked_; // folders found real, not links
    std::unordered_set<std::string> mounted_; // volumes found mounted
    uint64_t folders_ = 0, udf_entries_ = 0, data_sectors_ = 0, metadata_sectors_ = 0;
};

} // namespace

StagingWalk walk_staging_tree(const std::string &tree) {
    StagingWalk out;
    const int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    Walker w;
    out.confined = w.tree(fd);
    if (out.confined) out.bound_kb = w.bound_kb();
    return out;
}

} // namespace isoprofile
