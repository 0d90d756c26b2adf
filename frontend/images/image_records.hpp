// SPDX-License-Identifier: MIT
// An image's own records, read where no library gives them as they stand: the
// volume descriptors, the ISO 9660 and Joliet directory records as written (a
// name a folder repeats stays repeated; Joliet's UTF-16 decoded whatever the
// locale), and genisoimage's UDF tree with each file's time, which libudfread
// does not give. The names probe and verify both read through here.
#pragma once

#include "block_windows.hpp"
#include "image_view.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace frontend {

inline uint32_t le32(const unsigned char *b) {
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}
inline unsigned le16(const unsigned char *b) {
    return b[0] | static_cast<unsigned>(b[1]) << 8;
}

// A folder's directory records: the block they start at and their length.
struct Extent {
    uint32_t lba = 0, bytes = 0;
};

// What the volume descriptors say the image holds.
struct Descriptors {
    bool iso9660 = false;    // a primary volume descriptor
    bool joliet = false;     // a supplementary one with Joliet's escape sequence
    bool rock_ridge = false; // the primary root's "." record begins with the SUSP indicator
    bool udf = false;        // a UDF anchor at block 256
    Extent primary_root, joliet_root;
};
Descriptors scan_descriptors(BlockWindows &image);

// The plain ISO 9660 (names without their version and a closing ".") or the
// Joliet view, from the directory records; a file of several extents is one
// entry of their summed size.
class RecordWalk : public FolderWalk {
  public:
    RecordWalk(const std::string &image, View view);
    RecordWalk(const RecordWalk &) = delete;
    RecordWalk &operator=(const RecordWalk &) = delete;
    bool readable() const override { return readable_; }
    bool present() const override { return present_; }
    bool entries(void *folder, std::vector<Entry> &out) override;
    void release(std::vector<Entry> &entries) override;
    bool same_content(void *, int, char *, char *, size_t) override { return false; }

  private:
    std::unique_ptr<BlockWindows> image_;
    bool joliet_, readable_ = true, present_ = false;
    Extent root_;
};

// genisoimage's UDF tree (one partition; file entries and extended file
// entries; short or long allocation descriptors, or the data in the entry),
// deleted entries left out.
class UdfRecordWalk : public FolderWalk {
  public:
    explicit UdfRecordWalk(const std::string &image);
    UdfRecordWalk(const UdfRecordWalk &) = delete;
    UdfRecordWalk &operator=(const UdfRecordWalk &) = delete;
    bool readable() const override { return readable_; }
    bool present() const override { return present_; }
    bool entries(void *folder, std::vector<Entry> &out) override;
    void release(std::vector<Entry> &entries) override { entries.clear(); }
    bool same_content(void *, int, char *, char *, size_t) override { return false; }

  private:
    struct Data {
        bool folder = false;
        uint64_t length = 0;
        long long mtime = -1;
        std::string inside;                                 // data held in the entry
        std::vector<std::pair<uint32_t, uint32_t>> extents; // (block, bytes) otherwise
    };
    bool data_of(uint32_t icb, Data &out);
    std::unique_ptr<BlockWindows> image_;
    bool readable_ = true, present_ = false;
    uint32_t partition_ = 0, root_ = 0;
};

// Every entry below the root of a view, depth first, with paths ("/a/b"); false
// when a folder could not be read, or past most entries (a folder that holds
// itself, in a damaged image).
struct Record {
    std::string path;
    long long size; // -1 for folders
    long long mtime;
};
bool all_records(FolderWalk &walk, std::vector<Record> &out, size_t most);

} // namespace frontend
