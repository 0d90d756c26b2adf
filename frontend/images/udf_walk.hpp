// SPDX-License-Identifier: MIT
// The UDF view of an image as genisoimage writes it, read from its descriptors
// folder by folder.
#pragma once

#include "block_windows.hpp"
#include "image_view.hpp"

#include <memory>
#include <string>
#include <vector>

namespace frontend {

class UdfWalk : public FolderWalk {
  public:
    explicit UdfWalk(const std::string &image);
    UdfWalk(const UdfWalk &) = delete;
    UdfWalk &operator=(const UdfWalk &) = delete;
    bool readable() const override { return readable_; }
    bool present() const override { return present_; }
    bool entries(void *folder, std::vector<Entry> &out) override;
    void release(std::vector<Entry> &entries) override;
    bool same_content(void *file, int fd, char *a, char *b, size_t n) override;

  private:
    // A file entry's data: the block it starts at, or (*inside set) the data held
    // in the entry itself; its length; whether it is a folder.
    bool data_of(uint32_t icb, uint32_t *block, std::string *inside, uint64_t *length,
                 bool *folder);
    // A file's extents (first block, bytes) in order, from its entry's allocation
    // descriptors; false for data held in the entry or descriptors not read here.
    bool extents_of(uint32_t icb, std::vector<std::pair<uint32_t, uint32_t>> &out);
    std::unique_ptr<BlockWindows> image_;
    bool readable_ = true, present_ = false;
    uint32_t partition_ = 0, root_ = 0;
};

} // namespace frontend
