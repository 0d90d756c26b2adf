// SPDX-License-Identifier: MIT
// Many independent items (the files of a checksum list) on a few threads, for the
// job helper and the front ends. Header-only, as the rest of src/shared.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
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

} // namespace isoprofile
