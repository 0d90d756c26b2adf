// SPDX-License-Identifier: MIT
// The Joliet view of an image, read from its directory records folder by folder:
// names from UTF-16 to UTF-8 whatever the locale, without their version.
#pragma once

#include "block_windows.hpp"
#include "image_view.hpp"

#include <memory>
#include <string>
#include <vector>

namespace frontend {

class JolietWalk : public FolderWalk {
  public:
    explicit JolietWalk(const std::string &image);
    JolietWalk(const JolietWalk &) = delete;
    JolietWalk &operator=(const JolietWalk &) = delete;
    bool readable() const override { return readable_; }
    bool present() const override { return present_; }
    bool entries(void *folder, std::vector<Entry> &out) override;
    void release(std::vector<Entry> &entries) override;
    bool same_content(void *, int, char *, char *, size_t) override { return false; }

  private:
    struct Extent {
        uint32_t lba, bytes;
    };
    std::unique_ptr<BlockWindows> image_;
    bool readable_ = true, present_ = false;
    Extent root_{0, 0};
};

} // namespace frontend
