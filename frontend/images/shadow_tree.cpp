// SPDX-License-Identifier: MIT
#include "shadow_tree.hpp"

#include "in_threads.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace frontend {

namespace {

// The staging tree's names under the folder dst: its real folders as folders,
// everything else (links are never followed) as an empty file stamped with its
// number, which is its place in paths. Both trees are walked by their folders'
// descriptors, a folder at a time by each of a few threads.
class Shadow {
  public:
    Shadow(const std::set<std::string> &without) : without_(without) {}
    ~Shadow() {
        for (const Folder &f : waiting_) {
            close(f.src);
            close(f.dst);
        }
    }
    Shadow(const Shadow &) = delete;
    Shadow &operator=(const Shadow &) = delete;

    // Takes src_fd and dst_fd.
    bool copy(int src_fd, int dst_fd, std::vector<std::string> &paths,
              std::set<std::string> &folders) {
        waiting_.push_back({src_fd, dst_fd, ""});
        const unsigned helpers = isoprofile::helper_threads(3);
        std::vector<Found> found(helpers + 1);
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < helpers; ++i) {
            try {
                threads.emplace_back([this, &found, i] { work(found[i + 1]); });
            } catch (const std::system_error &) {
                break; // fewer threads: the others do their share
            }
        }
        work(found[0]);
        for (std::thread &t : threads)
            t.join();
        if (failed_) return false;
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

    void work(Found &found) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            woken_.wait(lock, [&] { return failed_ || !waiting_.empty() || busy_ == 0; });
            if (failed_ || waiting_.empty()) break;
            const Folder f = waiting_.back();
            waiting_.pop_back();
            ++busy_;
            lock.unlock();
            std::vector<Folder> below;
            bool ok = false;
            try {
                ok = folder(f, found, below);
            } catch (...) {
            }
            lock.lock();
            waiting_.insert(waiting_.end(), below.begin(), below.end());
            --busy_;
            failed_ = failed_ || !ok;
            woken_.notify_all();
        }
    }

    // One folder's entries; its folders go to below. Takes f's descriptors.
    bool folder(const Folder &f, Found &found, std::vector<Folder> &below) {
        DIR *d = fdopendir(f.src);
        if (!d) {
            close(f.src);
            close(f.dst);
            return false;
        }
        bool ok = true;
        while (dirent *e = readdir(d)) {
            const char *n = e->d_name;
            if (!strcmp(n, ".") || !strcmp(n, "..") || without_.count(n)) continue;
            bool is_folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                is_folder = S_ISDIR(st.st_mode);
            }
            std::string r = f.rel.empty() ? n : f.rel + "/" + n;
            const size_t number = next_++;
            if (is_folder) {
                const int sub =
                    openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                int copy = -1;
                if (sub >= 0 && mkdirat(f.dst, n, 0700) == 0)
                    copy = openat(f.dst, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (copy < 0) {
                    if (sub >= 0) close(sub);
                    ok = false;
                } else {
                    below.push_back({sub, copy, r});
                    found.folders.push_back(r);
                }
            } else {
                const time_t stamp = static_cast<time_t>(kFirstStamp + number);
                const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
                ok = mknodat(f.dst, n, S_IFREG | 0600, 0) == 0 &&
                     utimensat(f.dst, n, times, AT_SYMLINK_NOFOLLOW) == 0;
            }
            found.paths.emplace_back(number, std::move(r));
            if (!ok) break;
        }
        closedir(d);
        close(f.dst);
        return ok;
    }

    const std::set<std::string> &without_;
    std::atomic<size_t> next_{0};
    std::mutex m_;
    std::condition_variable woken_;
    std::vector<Folder> waiting_;
    int busy_ = 0;
    bool failed_ = false;
};

} // namespace

bool shadow_tree(const std::string &src, const std::string &dst,
                 const std::set<std::string> &without, std::vector<std::string> &paths,
                 std::set<std::string> &folders) {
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
