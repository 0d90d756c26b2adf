// SPDX-License-Identifier: MIT
// Work on a few threads, for the job helper and the front ends: many independent
// items (the files of a checksum list), or a tree's folders as they are found
// (FolderPool). Header-only, as the rest of src/shared.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace isoprofile {

// Runs work(0) ... work(n - 1), each once, on up to as many threads as the
// machine has cores (fewer for few items). After the first exception no item
// is begun; the one of the lowest item is rethrown once all have stopped, so
// that every item before it has run to its end, as one after another would
// have it. Without a thread to be had, the caller's thread does them all.
inline void for_each_in_threads(size_t n, const std::function<void(size_t)> &work) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::min(n, cores);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    size_t failed_at = n;
    std::exception_ptr failure;
    auto worker = [&] {
        for (size_t i; !stop && (i = next++) < n;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(m);
                if (i < failed_at) failed_at = i, failure = std::current_exception();
                stop = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(worker);
        } catch (const std::system_error &) {
            break; // fewer threads: the others take their share
        }
    }
    worker();
    for (std::thread &t : helpers)
        t.join();
    if (failure) std::rethrow_exception(failure);
}

// Threads to start beside the caller's for a walk of folders: one per further
// core, at most most (a walk soon waits on the disk, not on the cores).
inline unsigned helper_threads(unsigned most) {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > most + 1 ? most : cores > 1 ? cores - 1 : 0;
}

// The folders of a tree walked on a few threads: each worker takes a waiting
// folder, walks it, and adds the folders it found below for any worker to take.
// The walk ends when none waits and none is being walked, or at the first
// folder a worker refuses (or throws on).
template <typename Folder> class FolderPool {
  public:
    // work(worker, folder, below, room): walks folder, adding the folders found in
    // it to below, no more than room of them when it can leave the others for
    // later (each waiting folder may hold descriptors); false stops the walk.
    using Work = std::function<bool(unsigned, Folder &, std::vector<Folder> &, size_t)>;

    explicit FolderPool(std::vector<Folder> first, size_t most_waiting = SIZE_MAX)
        : waiting_(std::move(first)), most_waiting_(most_waiting) {}

    // Runs work on the caller's thread (worker 0) and up to helpers more (workers
    // 1 to helpers; fewer when no thread is to be had). Every worker has ended
    // when it returns; true unless a folder was refused.
    bool run(unsigned helpers, const Work &work) {
        std::vector<std::thread> threads;
        for (unsigned i = 1; i <= helpers; ++i) {
            try {
                threads.emplace_back([this, &work, i] { take(i, work); });
            } catch (const std::system_error &) {
                break; // fewer threads: the others do their share
            }
        }
        take(0, work);
        for (std::thread &t : threads)
            t.join();
        return !refused_;
    }
    // The folders left waiting by a refusal, for the caller to release.
    std::vector<Folder> &left() { return waiting_; }

    // A folder found deep in a worker's walk, left for an idle worker while fewer
    // than most_waiting wait (so that a wide tree's folders past the first ones
    // are not each walked whole by their finder); false: its finder walks it.
    bool offer(Folder &f) {
        std::lock_guard<std::mutex> lock(m_);
        if (refused_ || waiting_.size() >= most_waiting_) return false;
        try {
            waiting_.push_back(std::move(f));
        } catch (...) {
            return false;
        }
        woken_.notify_one();
        return true;
    }

  private:
    void take(unsigned worker, const Work &work) {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            woken_.wait(lock, [&] { return refused_ || !waiting_.empty() || busy_ == 0; });
            if (refused_ || waiting_.empty()) break;
            Folder f = std::move(waiting_.back());
            waiting_.pop_back();
            ++busy_;
            const size_t room =
                waiting_.size() < most_waiting_ ? most_waiting_ - waiting_.size() : 0;
            lock.unlock();
            std::vector<Folder> below;
            bool ok = false;
            try {
                ok = work(worker, f, below, room);
            } catch (...) {
                // Not walked whole: the walk's caller looks again the slow way.
            }
            lock.lock();
            try {
                waiting_.insert(waiting_.end(), std::make_move_iterator(below.begin()),
                                std::make_move_iterator(below.end()));
            } catch (...) {
                ok = false;
            }
            --busy_;
            refused_ = refused_ || !ok;
            woken_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable woken_;
    std::vector<Folder> waiting_;
    const size_t most_waiting_;
    int busy_ = 0;
    bool refused_ = false;
};

} // namespace isoprofile
