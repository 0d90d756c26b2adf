// SPDX-License-Identifier: MIT
#include "shadow_tree.hpp"

#include "in_threads.hpp"

#include <atomic>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace frontend {

namespace {

// The staging tree's names under the folder dst: its real folders as folders,
// everything else (links are never followed) as an empty file stamped with its
// number, which is its place in paths. Both trees are walked by their folders'
// descriptors, a folder at a time by each of a few threads.
class Shadow {
  public:
    explicit Shadow(const std::set<std::string> &without) : without_(without) {}

    // Takes src_fd and dst_fd.
    bool copy(int src_fd, int dst_fd, std::vector<std::string> &paths,
              std::set<std::string> &folders) {
        const unsigned helpers = isoprofile::helper_threads(3);
        // One Found for each worker number, so the threads gather their entries without a lock;
        // they are merged once the pool is done.
        std::vector<Found> found(helpers + 1);
        isoprofile::FolderPool<Folder> pool({{src_fd, dst_fd, ""}});
        const bool ok =
            pool.run(helpers, [&](unsigned worker, Folder &f, std::vector<Folder> &below, size_t) {
                return folder(f, found[worker], below);
            });
        // A Folder does not close its descriptors itself, so those of folders still waiting when a
        // failure stops the walk are closed here.
        for (const Folder &f : pool.left()) {
            close(f.src);
            close(f.dst);
        }
        if (!ok) return false;
        // On success next_ is the number of entries, and each number below it belongs to exactly
        // one. If worker 0 found entries 0 and 2 and worker 1 found entry 1, the three slots fill
        // in number order whichever thread came first.
        paths.assign(next_, std::string());
        for (Found &f : found) {
            for (auto &e : f.paths)
                paths[e.first] = std::move(e.second);
            folders.insert(f.folders.begin(), f.folders.end());
        }
        return true;
    }

  private:
    struct Folder {
        int src, dst;
        std::string rel;
    };
    struct Found {
        std::vector<std::pair<size_t, std::string>> paths;
        std::vector<std::string> folders;
    };

    // One folder's entries; its folders go to below. Takes f's descriptors.
    bool folder(const Folder &f, Found &found, std::vector<Folder> &below) {
        // From here the stream owns f.src, and closedir closes it; only when this call fails must
        // it be closed by hand.
        DIR *d = fdopendir(f.src);
        if (!d) {
            close(f.src);
            close(f.dst);
            return false;
        }
        bool ok = true;
        while (dirent *e = readdir(d)) {
            const char *n = e->d_name;
            // The match is on the bare name at any depth, and a folder left out takes everything
            // below it along.
            if (!strcmp(n, ".") || !strcmp(n, "..") || without_.count(n)) continue;
            bool is_folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                // Some file systems give no type in the listing. An entry that vanished meanwhile
                // is skipped before it takes a number, so the numbering has no gap.
                if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                is_folder = S_ISDIR(st.st_mode);
            }
            std::string r = f.rel.empty() ? n : f.rel + "/" + n;
            // Folders take numbers too. The order depends on how the threads interleave, so a
            // second copy of the same tree may number it differently.
            const size_t number = next_++;
            if (is_folder) {
                const int sub =
                    openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                // Stays -1 when any of the three steps fails, so the one test below covers them
                // all.
                int copy = -1;
                if (sub >= 0 && mkdirat(f.dst, n, 0700) == 0)
                    copy = openat(f.dst, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (copy < 0) {
                    if (sub >= 0) close(sub);
                    ok = false;
                } else {
                    // Both descriptors pass to the queued folder: the call that lists it closes
                    // them, or copy() does if it is never reached.
                    below.push_back({sub, copy, r});
                    found.folders.push_back(r);
                }
            } else {
                // Entry 5 gets 946684805. Folders are not stamped, so their numbers are missing
                // among the files' times.
                const time_t stamp = static_cast<time_t>(kFirstStamp + number);
                const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
                ok = mknodat(f.dst, n, S_IFREG | 0600, 0) == 0 &&
                     utimensat(f.dst, n, times, AT_SYMLINK_NOFOLLOW) == 0;
            }
            found.paths.emplace_back(number, std::move(r));
            // Leaves the loop rather than the function, so that the stream and f.dst are still
            // closed.
            if (!ok) break;
        }
        closedir(d);
        close(f.dst);
        return ok;
    }

    const std::set<std::string> &without_;
    std::atomic<size_t> next_{0};
};

} // namespace

bool shadow_tree(const std::string &src, const std::string &dst,
                 const std::set<std::string> &without, std::vector<std::string> &paths,
                 std::set<std::string> &folders) {
    // Cleared first, and filled only after a complete walk: a failure leaves both empty, and a
    // caller may pass the same ones again.
    paths.clear();
    folders.clear();
    const int src_fd = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int dst_fd = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (src_fd < 0 || dst_fd < 0) {
        if (src_fd >= 0) close(src_fd);
        if (dst_fd >= 0) close(dst_fd);
        return false;
    }
    return Shadow(without).copy(src_fd, dst_fd, paths, folders);
}

} // namespace frontend
