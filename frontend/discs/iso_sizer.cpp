// SPDX-License-Identifier: MIT
#include "iso_sizer.hpp"

#include <algorithm>

namespace frontend {
namespace {

constexpr uint64_t kSector = 2048;
// An empty tree's image is 423 sectors; its root's directories, path tables and
// signature take 9 of them. The rest, with room for the end's alignment.
constexpr uint64_t kFixedSectors = 414 + 32;
// ISO 9660: 33 bytes, an identifier of at most 31 characters and ";1", padded.
constexpr uint64_t kIsoRecord = 66;
// Rock Ridge: "RR", PX with the serial number, TF with three long times.
constexpr uint64_t kRockRidge = 5 + 44 + 56;
// NM pieces of at most 250 bytes of the name, 5 bytes each besides.
constexpr uint64_t kNamePiece = 250, kNamePieceHeader = 5;
constexpr uint64_t kLongestRecord = 255;
constexpr uint64_t kContinuationPiece =
    kIsoRecord + kRockRidge + 255 + kNamePieceHeader * 2 + 28; // with its CE entry
constexpr uint64_t kDotRecords = 2 * (34 + kRockRidge + 1);    // "." and ".."
constexpr uint64_t kJolietUnits = 103, kJolietDots = 2 * 34;
constexpr uint64_t kUdfParent = 40;
constexpr uint64_t kIsoPathEntry = 8 + 31 + 1;
// A folder deeper than ISO 9660's eight levels moves to a folder of its own at
// the root, leaving a placeholder: counted as sectors of their own, generously.
constexpr int kDeepestKept = 6;
constexpr uint64_t kMovedSectors = 5;

uint64_t sectors_for(uint64_t bytes) {
    return (bytes + kSector - 1) / kSector;
}

uint64_t even(uint64_t n) {
    return n + (n & 1);
}

// Records of at most `longest` bytes that never cross a sector: every sector
// but the last is filled past 2048 - longest.
uint64_t record_sectors(uint64_t bytes, uint64_t longest) {
    if (bytes <= kSector) return 1;
    return (bytes - 1) / (kSector + 1 - longest) + 1;
}

// Units of a name in 16 bits, at most: no more than its bytes in any charset.
IsoBoundSizer::Records records_of(const std::string &name) {
    IsoBoundSizer::Records r;
    const uint64_t b = name.size();
    const uint64_t iso =
        kIsoRecord + kRockRidge + b + kNamePieceHeader * ((b + kNamePiece - 1) / kNamePiece);
    if (iso <= kLongestRecord) {
        r.iso = iso;
    } else {
        r.iso = kLongestRecord;
        r.continuation = iso;
    }
    r.iso_longest = r.iso;
    r.joliet = even(33 + 2 * std::min(b, kJolietUnits));
    r.joliet_longest = r.joliet;
    r.udf = (38 + 1 + 2 * std::min<uint64_t>(b, 255) + 3) / 4 * 4;
    return r;
}

uint64_t joliet_path_entry(const std::string &name) {
    return even(8 + 2 * std::min<uint64_t>(name.size(), kJolietUnits));
}

// The sectors of one folder's directories in the three views.
uint64_t directory_sectors(const IsoBoundSizer::Records &r) {
    uint64_t s = record_sectors(kDotRecords + r.iso, std::max(r.iso_longest, kDotRecords / 2));
    // A continuation piece is at most one whole record's entries.
    if (r.continuation) s += record_sectors(r.continuation, kContinuationPiece) + 1;
    s += record_sectors(kJolietDots + r.joliet, std::max<uint64_t>(r.joliet_longest, 34));
    s += 1 + sectors_for(kUdfParent + r.udf); // the folder's file entry, its identifiers
    return s;
}

} // namespace

void IsoBoundSizer::Records::add(const Records &r) {
    iso += r.iso;
    iso_longest = std::max(iso_longest, r.iso_longest);
    continuation += r.continuation;
    joliet += r.joliet;
    joliet_longest = std::max(joliet_longest, r.joliet_longest);
    udf += r.udf;
}

IsoBoundSizer::IsoBoundSizer(const PlanTree &tree,
                             std::vector<std::pair<std::string, uint64_t>> extra_root_files)
    : tree_(tree), records_(tree.nodes.size()), whole_(tree.nodes.size()),
      seen_(tree.nodes.size(), -1) {
    const auto &nodes = tree.nodes;
    for (size_t i = 0; i < nodes.size(); ++i)
        records_[i] = records_of(nodes[i].name);
    // Folders come before their contents: each is summed after its entries.
    for (size_t i = nodes.size(); i-- > 0;) {
        const PlanNode &n = nodes[i];
        Whole &w = whole_[i];
        if (!n.folder) {
            w.sectors = sectors_for(n.bytes) + 1; // the data and its UDF file entry
            continue;
        }
        Records inside;
        w.iso_paths = kIsoPathEntry;
        w.jol_paths = joliet_path_entry(n.name);
        for (int c : n.children) {
            inside.add(records_[c]);
            w.sectors += whole_[c].sectors;
            w.iso_paths += whole_[c].iso_paths;
            w.jol_paths += whole_[c].jol_paths;
        }
        w.sectors += directory_sectors(inside) + (n.depth > kDeepestKept ? kMovedSectors : 0);
    }
    for (const auto &f : extra_root_files) {
        extra_records_.add(records_of(f.first));
        extra_sectors_ += sectors_for(f.second) + 1;
    }
}

uint64_t IsoBoundSizer::image_bytes(const std::vector<int> &items) {
    const auto &nodes = tree_.nodes;
    // The folders of this disc's directories: the root, and those above an item.
    std::vector<Records> dirs{extra_records_};
    std::vector<int> touched;
    uint64_t sectors = kFixedSectors + extra_sectors_;
    uint64_t iso_paths = 10, jol_paths = 10; // the root's entries
    auto slot_of = [&](int folder, auto &&self) -> size_t {
        if (folder < 0) return 0;
        if (seen_[folder] >= 0) return static_cast<size_t>(seen_[folder]);
        const size_t s = dirs.size();
        dirs.emplace_back();
        seen_[folder] = static_cast<int>(s);
        touched.push_back(folder);
        const PlanNode &n = nodes[folder];
        iso_paths += kIsoPathEntry;
        jol_paths += joliet_path_entry(n.name);
        if (n.depth > kDeepestKept) sectors += kMovedSectors;
        const size_t up = self(n.parent, self);
        dirs[up].add(records_[folder]);
        return s;
    };
    for (int i : items) {
        const size_t s = slot_of(nodes[i].parent, slot_of);
        dirs[s].add(records_[i]);
        sectors += whole_[i].sectors;
        iso_paths += whole_[i].iso_paths;
        jol_paths += whole_[i].jol_paths;
    }
    for (const Records &d : dirs)
        sectors += directory_sectors(d);
    sectors += 2 * (sectors_for(iso_paths) + sectors_for(jol_paths));
    for (int f : touched)
        seen_[f] = -1;
    return sectors * kSector;
}

} // namespace frontend
