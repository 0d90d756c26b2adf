// SPDX-License-Identifier: MIT
#include "parallel_walk.hpp"
#include "in_threads.hpp"

#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace frontend {

namespace {

using isoprofile::staging_walk_detail::Walker;

// Folders left open for others at most: a wide tree is not a descriptor per
// folder at once.
constexpr size_t kMostWaiting = 64;

} // namespace

isoprofile::StagingWalk walk_staging_tree_in_threads(const std::string &tree,
                                                     const struct timespec *since) {
    const unsigned helpers = isoprofile::helper_threads(7);
    if (helpers == 0) return isoprofile::walk_staging_tree(tree, nullptr, since);
    isoprofile::StagingWalk out;
    const int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    // One walker per worker; their sums are added at the end.
    std::vector<std::unique_ptr<Walker>> walkers;
    for (unsigned i = 0; i <= helpers; ++i)
        walkers.push_back(std::make_unique<Walker>(nullptr, since));
    walkers[0]->note_root(fd);
    isoprofile::FolderPool<int> folders({fd}, kMostWaiting);
    for (const auto &w : walkers)
        w->share_folders_with([&folders](int sub) { return folders.offer(sub); });
    out.confined =
        folders.run(helpers, [&](unsigned worker, int &dir, std::vector<int> &below, size_t room) {
            return walkers[worker]->folder(dir, &below, room);
        });
    for (int left : folders.left())
        close(left);
    Walker &first = *walkers[0];
    for (size_t i = 1; i < walkers.size(); ++i)
        first.add(*walkers[i]);
    if (out.confined) out.bound_kb = first.bound_kb();
    out.changed = first.changed();
    return out;
}

} // namespace frontend
