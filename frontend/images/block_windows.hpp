// SPDX-License-Identifier: MIT
// An image's 2 KiB blocks served from a few aligned windows of 256 KiB, each read
// at once: the folders' records, and the contents of files in any order within
// a window, come from one read, not a seek and a read per block.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace frontend {

class BlockWindows {
  public:
    static constexpr size_t kBlock = 2048;
    explicit BlockWindows(int fd) : fd_(fd) {}
    ~BlockWindows() {
        if (fd_ >= 0) close(fd_);
    }
    BlockWindows(const BlockWindows &) = delete;
    BlockWindows &operator=(const BlockWindows &) = delete;
    int fd() const { return fd_; }

    // The block at lba, or null past the image's end.
    const unsigned char *block(uint32_t lba) {
        Window *hit = nullptr, *oldest = &w_[0];
        for (Window &w : w_) {
            if (w.count && lba >= w.first && lba < w.first + w.count) hit = &w;
            if (w.used < oldest->used) oldest = &w;
        }
        if (!hit) {
            hit = oldest;
            if (!hit->data) hit->data.reset(new unsigned char[kWindow * kBlock]);
            const uint32_t first = lba - lba % kWindow;
            const ssize_t got = pread(fd_, hit->data.get(), kWindow * kBlock,
                                      static_cast<off_t>(first) * static_cast<off_t>(kBlock));
            hit->first = first;
            hit->count = got > 0 ? static_cast<uint32_t>(static_cast<size_t>(got) / kBlock) : 0;
            if (lba >= first + hit->count) return nullptr;
        }
        hit->used = ++clock_;
        return hit->data.get() + static_cast<size_t>(lba - hit->first) * kBlock;
    }
    // bytes from the block at lba on; false when the image ends first.
    bool read(uint32_t lba, size_t bytes, std::string &out) {
        out.clear();
        for (; out.size() < bytes; ++lba) {
            const unsigned char *b = block(lba);
            if (!b) return false;
            out.append(reinterpret_cast<const char *>(b), std::min(kBlock, bytes - out.size()));
        }
        return true;
    }

  private:
    static constexpr uint32_t kWindow = 128; // blocks
    struct Window {
        uint32_t first = 0, count = 0;
        uint64_t used = 0;
        std::unique_ptr<unsigned char[]> data;
    } w_[4];
    uint64_t clock_ = 0;
    int fd_;
};

} // namespace frontend
