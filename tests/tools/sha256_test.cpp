// SPDX-License-Identifier: MIT
// verify's SHA-256 against FIPS 180-2's known answers, fed whole and in odd
// pieces; the threads the job's checksum pass hashes many files in; and the
// folder pool the walks of a tree share.
#include "in_threads.hpp"
#include "sha256.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace {

struct Known {
    std::string message;
    const char *digest;
};

const Known kKnown[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, GivesTheKnownAnswersHoweverTheBytesArrive) {
    for (const Known &k : kKnown) {
        SCOPED_TRACE(k.message.substr(0, 20) + " (" + std::to_string(k.message.size()) + ")");
        frontend::Sha256 whole;
        whole.update(k.message.data(), k.message.size());
        EXPECT_EQ(k.digest, whole.hex());
        // Pieces of 1, 2, 3 ... bytes cross every block boundary.
        frontend::Sha256 pieces;
        for (size_t at = 0, n = 1; at < k.message.size(); at += n, ++n)
            pieces.update(k.message.data() + at, std::min(n, k.message.size() - at));
        EXPECT_EQ(k.digest, pieces.hex());
    }
}

TEST(ForEachInThreads, RunsEveryItemOnceAndRethrowsTheFirstFailure) {
    std::vector<std::atomic<int>> runs(1000);
    isoprofile::for_each_in_threads(runs.size(), [&](size_t i) { ++runs[i]; });
    for (size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(1, runs[i].load()) << i;
    isoprofile::for_each_in_threads(0, [](size_t) { FAIL(); });

    // Items 300 and 700 fail: 300's failure is the one given, and every item
    // before it ran to its end.
    std::vector<std::atomic<int>> done(1000);
    try {
        isoprofile::for_each_in_threads(done.size(), [&](size_t i) {
            if (i == 300 || i == 700) throw std::runtime_error(std::to_string(i));
            ++done[i];
        });
        ADD_FAILURE() << "no failure given";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("300", e.what());
    }
    for (size_t i = 0; i < 300; ++i)
        ASSERT_EQ(1, done[i].load()) << i;
}

// A tree of folders as numbers: folder n holds 2n + 1 and 2n + 2 below kFolders.
TEST(FolderPool, WalksEveryFolderOnceAndStopsAtARefusal) {
    constexpr int kFolders = 5000;
    enum Fault { None, Refuse, Throw };
    for (Fault fault : {None, Refuse, Throw}) {
        SCOPED_TRACE(fault);
        std::vector<std::atomic<int>> walked(kFolders);
        std::atomic<size_t> most_room{0};
        isoprofile::FolderPool<int> pool({0}, 8);
        const bool whole =
            pool.run(3, [&](unsigned worker, int &n, std::vector<int> &below, size_t room) {
                EXPECT_LE(worker, 3u);
                ++walked[n];
                most_room = std::max<size_t>(most_room, room);
                if (n == 1000 && fault == Refuse) return false;
                if (n == 1000 && fault == Throw) throw std::runtime_error("unreadable");
                for (int child : {2 * n + 1, 2 * n + 2})
                    if (child < kFolders) below.push_back(child);
                return true;
            });
        EXPECT_LE(most_room.load(), 8u);
        int once = 0;
        for (const auto &w : walked) {
            ASSERT_LE(w.load(), 1);
            once += w.load();
        }
        if (fault == None) {
            EXPECT_TRUE(whole);
            EXPECT_EQ(kFolders, once);
            EXPECT_TRUE(pool.left().empty());
        } else {
            // Folder 1000's own subtree (2001, 2002, ...) is never reached.
            EXPECT_FALSE(whole);
            EXPECT_EQ(0, walked[2001].load());
            EXPECT_LT(once, kFolders);
        }
    }
}

} // namespace
