// SPDX-License-Identifier: MIT
#include "parallel_walk.hpp"

#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace frontend {

namespace {

using isoprofile::staging_walk_detail::Walker;

// Folders waiting for a walker; the walk ends when none waits and none is
// being walked, or at the first refusal.
class Folders {
  public:
    explicit Folders(int root) : waiting_{root} {}
    ~Folders() {
        for (int fd : waiting_)
            close(fd);
    }
    Folders(const Folders &) = delete;
    Folders &operator=(const Folders &) = delete;

    // Walks folders until there are no more, or one was refused.
    void work(Walker &w) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            woken_.wait(lock, [&] { return refused_ || !waiting_.empty() || busy_ == 0; });
            if (refused_ || waiting_.empty()) break;
            const int fd = waiting_.back();
            waiting_.pop_back();
            ++busy_;
            const size_t room = waiting_.size() < kMostWaiting ? kMostWaiting - waiting_.size() : 0;
            lock.unlock();
            std::vector<int> found;
            bool ok = false;
            try {
                ok = w.folder(fd, &found, room);
            } catch (...) {
                // Not walked whole: the caller then looks again the slow way.
            }
            lock.lock();
            waiting_.insert(waiting_.end(), found.begin(), found.end());
            --busy_;
            refused_ = refused_ || !ok;
            woken_.notify_all();
        }
    }
    bool refused() const { return refused_; }

  private:
    // Folders left open for others at most: a wide tree is not a descriptor
    // per folder at once.
    static constexpr size_t kMostWaiting = 64;
    std::mutex m_;
    std::condition_variable woken_;
    std::vector<int> waiting_;
    int busy_ = 0;
    bool refused_ = false;
};

} // namespace

isoprofile::StagingWalk walk_staging_tree_in_threads(const std::string &tree,
                                                     const struct timespec *since) {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned helpers = cores > 8 ? 7 : cores > 1 ? cores - 1 : 0;
    if (helpers == 0) return isoprofile::walk_staging_tree(tree, nullptr, since);
    isoprofile::StagingWalk out;
    const int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    Walker first(nullptr, since);
    first.note_root(fd);
    Folders folders(fd);
    std::vector<std::unique_ptr<Walker>> walkers;
    for (unsigned i = 0; i < helpers; ++i)
        walkers.push_back(std::make_unique<Walker>(nullptr, since));
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (const auto &w : walkers) {
        try {
            threads.emplace_back([&folders, &w] { folders.work(*w); });
        } catch (const std::system_error &) {
            break; // fewer threads: the others do their share
        }
    }
    folders.work(first);
    for (std::thread &t : threads)
        t.join();
    out.confined = !folders.refused();
    for (const auto &w : walkers)
        first.add(*w);
    if (out.confined) out.bound_kb = first.bound_kb();
    out.changed = first.changed();
    return out;
}

} // namespace frontend
