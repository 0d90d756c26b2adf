// SPDX-License-Identifier: MIT
// A disc's image sized from the selection's tree alone, by the arithmetic of
// ISO 9660 with Rock Ridge, Joliet with long names and UDF, links followed: the
// layout the library's options allow at their largest (a field left empty only
// makes the image smaller). Each part is counted at the most genisoimage can
// make of it, so the figure never falls below its dry run's, and stays within
// a few tenths of a percent of it for ordinary names:
//   file data      every file's size rounded up to a sector;
//   UDF            a file entry sector for every file and folder; identifiers
//                  of 38 bytes plus the name in 16-bit units;
//   ISO 9660       records of 48 bytes plus Rock Ridge's (modes, times, the
//                  name), none crossing a sector; a longer one goes on in a
//                  continuation area; a folder deeper than eight levels is
//                  moved, and counted again;
//   Joliet         records of 34 bytes plus the name (at most 103 units);
//   path tables    four, every folder in each;
//   fixed          system area, volume descriptors, UDF sequences and anchors,
//                  the root's Rock Ridge signature, the padding.
#pragma once

#include "split_plan.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace frontend {

class IsoBoundSizer : public DiscSizer {
  public:
    // extra_root_files: files every disc holds at its root besides the entries
    // (the set's index), by name and size.
    IsoBoundSizer(const PlanTree &tree,
                  std::vector<std::pair<std::string, uint64_t>> extra_root_files);
    uint64_t image_bytes(const std::vector<int> &items) override;

    // What one directory's entries add up to in each view.
    struct Records {
        uint64_t iso = 0, iso_longest = 0, continuation = 0, joliet = 0, joliet_longest = 0,
                 udf = 0;
        void add(const Records &r);
    };

  private:
    struct Whole {
        uint64_t sectors = 0;                  // everything of the entry but its own records
        uint64_t iso_paths = 0, jol_paths = 0; // its folders' path table bytes
    };
    const PlanTree &tree_;
    std::vector<Records> records_; // each node's records in its folder
    std::vector<Whole> whole_;     // each node taken whole
    Records extra_records_;
    uint64_t extra_sectors_ = 0;
    std::vector<int> seen_; // scratch: the folder's slot in a sizing, or -1
};

} // namespace frontend
