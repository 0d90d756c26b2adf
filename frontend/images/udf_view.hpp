// SPDX-License-Identifier: MIT
// The UDF view of an image as libudfread reads it: names, sizes (a file of 4 GiB
// or more whole) and contents, folder by folder.
#pragma once

#include "image_view.hpp"

#include <memory>
#include <string>
#include <vector>

namespace frontend {

class UdfView : public FolderWalk {
  public:
    explicit UdfView(const std::string &image);
    ~UdfView() override;
    UdfView(const UdfView &) = delete;
    UdfView &operator=(const UdfView &) = delete;
    bool readable() const override;
    bool present() const override;
    bool entries(void *folder, std::vector<Entry> &out) override;
    void release(std::vector<Entry> &entries) override;
    bool same_content(void *file, int fd, char *a, char *b, size_t n) override;

  private:
    struct Reader;
    std::unique_ptr<Reader> r_;
};

} // namespace frontend
