// SPDX-License-Identifier: MIT
// The packing of a split, apart from any file or program: the selection's tree
// in, the discs out. A disc's image is sized by a DiscSizer (the arithmetic of
// iso_sizer.hpp, or genisoimage's dry run); the plan decides only which
// entries go together. Folders go whole onto one disc unless larger than a
// disc, then they are split along their entries.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace frontend {

struct PlanNode {
    std::string path; // in the selection, "/"-joined
    std::string name; // the last component
    bool folder = false;
    uint64_t bytes = 0;  // the file's size, or everything below the folder
    uint64_t weight = 0; // an estimate of its share of an image, for ordering
    int parent = -1;
    int depth = 0; // 0 at the selection's root
    std::vector<int> children;
};

struct PlanTree {
    std::vector<PlanNode> nodes; // folders before their contents
    std::vector<int> roots;
    // Adds an entry; its folder must have been added before it. Returns its index.
    int add(const std::string &path, bool folder, uint64_t bytes);
    // Sums the folders' bytes and every node's weight; call once all are added.
    void finish();

  private:
    std::unordered_map<std::string, int> folders_;
};

// Sizes the image of one disc holding the given entries (with their folders
// above them, and whatever every disc holds besides, such as the set's index).
class DiscSizer {
  public:
    virtual ~DiscSizer() = default;
    virtual uint64_t image_bytes(const std::vector<int> &items) = 0;
};

// An entry that no disc can hold: a file, or an empty folder, larger than a disc.
struct EntryTooBig {
    int node;
};

struct SplitPlan {
    uint64_t base_bytes = 0;             // the image of a disc holding no entry
    std::vector<std::vector<int>> discs; // each disc's entries, largest first
    std::vector<uint64_t> disc_bytes;    // each disc's image as the sizer gave it
    // Whole top-level entries packed first fit in name order, for comparison:
    // the discs it needs and the entries it cannot place.
    size_t first_fit_discs = 0, first_fit_left_out = 0;
};

// Discs of at most capacity bytes each, filled disc by disc with the largest
// entries that fit. Throws EntryTooBig. An empty selection gives no disc.
SplitPlan plan_split(const PlanTree &tree, uint64_t capacity, DiscSizer &sizer);

} // namespace frontend
