// SPDX-License-Identifier: MIT
#include "tree_gen.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testsupport {
namespace {

// Builds a folder tree on disk from a seed, and picks the seed for a run. In make_tree one random
// engine supplies names, sizes, contents and placement, so the order of draws is part of the
// result: a draw added or moved changes what is generated after it. Folders are made first and
// kept in a list with the names used in them, then files are spread over that list. A failed
// create, write or mkdir ends in a std::runtime_error.
struct Folder {
    std::string path;
    int depth;
    std::set<std::string> names; // taken in this folder
};

class Names {
  public:
    Names(std::mt19937_64 &rng, const TreeShape &shape) : rng_(rng), shape_(shape) {}

    // One character: mostly ASCII letters and digits, then the punctuation a shell
    // or a format treats specially, then UTF-8 of two and three bytes.
    std::string character() {
        // No table here holds "/", so a name stays a single path component.
        static const char *const kPunct[] = {" ", "'", "\"", "$", "`", "&", "!", "#", "(",
                                             ")", "[", "]",  "{", "}", "%", "=", "+", ",",
                                             "-", "_", "~",  "@", "^", "|", "<", ">"};
        static const char *const kWide[] = {"\xc3\xa9",     "\xc3\x9f",     "\xd0\x96",
                                            "\xce\xbb",     "\xe2\x82\xac", "\xe4\xb8\xad",
                                            "\xe3\x81\x82", "\xed\x95\x9c"};
        static const char *const kFour[] = {"\xf0\x9f\x93\xb7", "\xf0\x9f\x98\x80",
                                            "\xf0\x9d\x84\x9e"};
        static const char *const kJoliet[] = {"*", ":", ";", "?", "\\"};
        // A switched-off class leaves its share to the tests below it: r = 1 gives a four-byte
        // character when those are on, but a letter or digit when all three flags are off.
        const uint64_t r = rng_() % 100;
        // The counts 3 and 5 are written by hand and must follow the sizes of kFour and kJoliet.
        if (shape_.four_byte_chars && r < 3) return kFour[rng_() % 3];
        if (shape_.joliet_specials && r < 6) return kJoliet[rng_() % 5];
        if (shape_.control_chars && r < 8) return rng_() % 2 ? "\t" : "\n";
        if (r < 60) {
            static const char kAlnum[] =
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
            return std::string(1, kAlnum[rng_() % (sizeof kAlnum - 1)]);
        }
        if (r < 82) return kPunct[rng_() % (sizeof kPunct / sizeof *kPunct)];
        return kWide[rng_() % (sizeof kWide / sizeof *kWide)];
    }

    // A name not yet taken in folder: never empty, "." or "..", sometimes with an
    // extension so that the ISO 9660 view has something to shorten.
    std::string fresh(Folder &folder, bool with_extension) {
        for (;;) {
            std::string name;
            // max_name_chars must be at least 1, since it is the divisor. It counts characters,
            // not bytes: 40 of three bytes plus ".tar.gz" make 127 bytes.
            const size_t chars = 1 + rng_() % shape_.max_name_chars;
            for (size_t i = 0; i < chars; ++i)
                name += character();
            if (with_extension && rng_() % 2) {
                static const char *const kExt[] = {".txt", ".jpg", ".tar.gz", ".JPEG", ".c"};
                name += kExt[rng_() % 5];
            }
            if (name == "." || name == "..") continue;
            // A name already taken is thrown away and drawn again. Files and subfolders share the
            // set, so they cannot collide either.
            if (folder.names.insert(name).second) return name;
        }
    }

  private:
    std::mt19937_64 &rng_;
    const TreeShape &shape_;
};

void must(bool ok, const std::string &what) {
    if (!ok) throw std::runtime_error(what + ": " + std::to_string(errno));
}

void write_bytes(const std::string &path, std::mt19937_64 &rng, size_t size) {
    std::string content(size, '\0');
    // One draw per byte, so a file's size also decides where the engine stands for the next name.
    for (char &c : content)
        c = static_cast<char>(rng() & 0xff);
    // O_EXCL makes an existing file an error, so filling the same root twice from one seed throws.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    must(fd >= 0, "create " + path);
    const bool ok = write(fd, content.data(), size) == static_cast<ssize_t>(size);
    // close comes first in the condition, so the descriptor is released even when the write fell
    // short.
    must(close(fd) == 0 && ok, "write " + path);
}

void make_folder(const std::string &path) {
    must(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + path);
}

} // namespace

TreeFigures make_tree(const std::string &root, uint64_t seed, const TreeShape &shape) {
    std::mt19937_64 rng(seed);
    Names names(rng, shape);
    TreeFigures figures;
    figures.seed = seed;
    make_folder(root);
    std::vector<Folder> folders{{root, 0, {}}};
    for (int i = 0; i < shape.folders; ++i) {
        // A parent that may still take a child within max_depth; the root always can.
        size_t parent = rng() % folders.size();
        // Needs max_depth of at least 1 when folders are asked for; at 0 not even the root
        // qualifies and the loop never ends.
        while (folders[parent].depth >= shape.max_depth)
            parent = rng() % folders.size();
        const std::string path = folders[parent].path + "/" + names.fresh(folders[parent], false);
        const int depth = folders[parent].depth + 1;
        make_folder(path);
        // path and depth were copied out beforehand because push_back may move the elements.
        folders.push_back({path, depth, {}});
        ++figures.folders;
    }
    if (shape.deep_chain > 0) {
        Folder *at = &folders[0];
        std::string path = at->path;
        for (int i = 0; i < shape.deep_chain; ++i) {
            Folder next{path + "/" + names.fresh(*at, false), at->depth + 1, {}};
            make_folder(next.path);
            ++figures.folders;
            const size_t size = rng() % (shape.max_file_bytes + 1);
            write_bytes(next.path + "/" + names.fresh(next, true), rng, size);
            ++figures.files;
            figures.bytes += size;
            path = next.path;
            folders.push_back(std::move(next));
            // The push may have moved the vector's storage, so the pointer is taken afresh.
            at = &folders.back();
        }
    }
    // Counts the root and the chain too: 60 folders and a chain of 12 give 73.
    const size_t spread = folders.size();
    for (int i = 0; i < shape.files; ++i) {
        Folder &folder = folders[rng() % spread];
        const size_t size = rng() % (shape.max_file_bytes + 1);
        write_bytes(folder.path + "/" + names.fresh(folder, true), rng, size);
        ++figures.files;
        figures.bytes += size;
    }
    for (int i = 0; i < shape.large_sparse; ++i) {
        Folder &folder = folders[rng() % spread];
        const std::string path = folder.path + "/" + names.fresh(folder, true);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        must(fd >= 0, "create " + path);
        // Sets the length without writing data, yet figures.bytes counts the full length.
        const bool ok = ftruncate(fd, static_cast<off_t>(shape.sparse_bytes)) == 0;
        must(close(fd) == 0 && ok, "truncate " + path);
        ++figures.files;
        figures.bytes += shape.sparse_bytes;
    }
    return figures;
}

uint64_t test_seed() {
    static const uint64_t seed = [] {
        const char *given = getenv("ISOPROFILE_TEST_SEED");
        // Unset or empty means a fresh seed, joined from two 32-bit draws; text that is no number
        // reads as 0.
        const uint64_t s = given && *given ? strtoull(given, nullptr, 10)
                                           : (static_cast<uint64_t>(std::random_device{}()) << 32) |
                                                 std::random_device{}();
        std::fprintf(stderr, "generated trees: %s\n", seed_note(s).c_str());
        return s;
    }();
    return seed;
}

std::string seed_note(uint64_t seed) {
    return "tree seed " + std::to_string(seed) +
           " (rerun with ISOPROFILE_TEST_SEED=" + std::to_string(seed) + ")";
}

} // namespace testsupport
