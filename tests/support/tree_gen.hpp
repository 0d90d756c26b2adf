// SPDX-License-Identifier: MIT
// A seeded tree generator: tests make their own folders of many files with names
// that may contain interesting characters, instead of copying whatever the machine
// has installed. The same seed gives the same tree, byte for byte, on every
// architecture (the generator uses the raw engine, not the library's
// distributions, whose results differ between implementations).
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

struct TreeShape {
    int files = 1000;     // regular files with content, spread over the folders
    int folders = 100;    // folders besides the root, nested at random
    int max_depth = 6;    // folder nesting below the root (the chain may go deeper)
    int deep_chain = 0;   // one extra chain of this many nested folders, a file in each
    int large_sparse = 0; // files of sparse_bytes, holes only
    uint64_t sparse_bytes = 8u << 20;
    size_t max_file_bytes = 2048; // small files get 0..max_file_bytes bytes
    size_t max_name_chars = 40;   // characters per name (UTF-8 of one to three bytes)
    bool four_byte_chars = false; // characters outside the basic plane (genisoimage cuts
                                  // Joliet names at them)
    bool joliet_specials = false; // * : ; ? \ which Joliet maps to _, so names may collide
    bool control_chars = false;   // tabs and newlines
};

struct TreeFigures {
    uint64_t seed = 0;
    uint64_t files = 0; // regular files, the sparse ones included
    uint64_t folders = 0;
    uint64_t bytes = 0; // sum of the files' sizes
};

// Fills root (made if missing) with a tree of the given shape from seed.
TreeFigures make_tree(const std::string &root, uint64_t seed, const TreeShape &shape);

// The run's seed for generated data: ISOPROFILE_TEST_SEED when set, otherwise a
// fresh one, the same for the whole run and printed once to stderr.
uint64_t test_seed();

// "tree seed N (rerun with ISOPROFILE_TEST_SEED=N)", for SCOPED_TRACE.
std::string seed_note(uint64_t seed);

} // namespace testsupport
