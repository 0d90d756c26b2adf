// SPDX-License-Identifier: MIT
// genisoimage writes UDF 1.02: one partition, a file's data in one extent of
// short allocation descriptors or held in its file entry, names in OSTA
// compressed Unicode (8 or 16 bits a character).
#include "udf_walk.hpp"

#include <algorithm>
#include <fcntl.h>

namespace frontend {

namespace {

// Reads folders and file contents straight from an image's UDF structures, in 2048-byte blocks.
// The constructor follows the anchor at block 256 to the volume descriptors, then to the file set,
// and keeps the partition's start and the root's entry. entries() lists one folder, resolving each
// child through data_of() for its size and kind; the nodes it hands out are later passed back to
// entries() or same_content(). Block numbers inside the structures are relative to the partition,
// so partition_ is added before each read.
uint32_t le32(const unsigned char *b) {
    // The top byte is widened first: 0x80 or more shifted by 24 would not fit a signed int.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}
unsigned tag_of(const unsigned char *b) {
    return b[0] | static_cast<unsigned>(b[1]) << 8;
}

// Takes 16-bit units one by one, so three bytes are the longest form; a surrogate pair is not
// joined.
void append_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 63));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 63));
        out += static_cast<char>(0x80 | (c & 63));
    }
}

// The first byte gives the width and is not part of the name: 16, 0x00, 0x41 gives "A". An odd
// last byte of a wide name is taken on its own.
std::string name_of(const unsigned char *fi, size_t len) {
    std::string out;
    if (len == 0) return out;
    const bool wide = fi[0] == 16;
    for (size_t i = 1; i < len; i += wide ? 2 : 1)
        append_utf8(out,
                    wide && i + 1 < len ? static_cast<uint32_t>(fi[i]) << 8 | fi[i + 1] : fi[i]);
    return out;
}

// A folder's node: where its entry is.
void *node_of(uint32_t icb) {
    // The added 1 keeps an entry at block 0 apart from null, which entries() takes as the root.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(icb) + 1);
}
uint32_t icb_of(void *node) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node) - 1);
}

} // namespace

UdfWalk::UdfWalk(const std::string &image) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        readable_ = false;
        return;
    }
    image_.reset(new BlockWindows(fd));
    const unsigned char *anchor = image_->block(256);
    // Leaves readable_ true and present_ false: an image without UDF is not an error.
    if (!anchor || tag_of(anchor) != 2) return; // no UDF
    const uint32_t vds_blocks = le32(anchor + 16) / 2048, vds = le32(anchor + 20);
    uint32_t fsd = 0;
    bool partition = false, volume = false;
    for (uint32_t i = 0; i < vds_blocks && i < 64; ++i) {
        const unsigned char *d = image_->block(vds + i);
        if (!d) break;
        if (tag_of(d) == 5) {
            partition_ = le32(d + 188);
            partition = true;
        } else if (tag_of(d) == 6 && le32(d + 212) == 2048) {
            fsd = le32(d + 252);
            volume = true;
        } else if (tag_of(d) == 8) {
            break;
        }
    }
    // From here the image counts as having UDF, so a missing descriptor or a bad file set makes it
    // unreadable rather than absent.
    const unsigned char *set = partition && volume ? image_->block(partition_ + fsd) : nullptr;
    present_ = true;
    if (!set || tag_of(set) != 256) {
        readable_ = false;
        return;
    }
    root_ = le32(set + 404);
}

bool UdfWalk::data_of(uint32_t icb, uint32_t *block, std::string *inside, uint64_t *length,
                      bool *folder) {
    const unsigned char *e = image_->block(partition_ + icb);
    if (!e) return false;
    const unsigned tag = tag_of(e);
    if (tag != 261 && tag != 266) return false;
    const size_t at_ea = tag == 261 ? 168 : 208, header = tag == 261 ? 176 : 216;
    *length = le32(e + 56) | static_cast<uint64_t>(le32(e + 60)) << 32;
    *folder = e[27] == 4;
    const uint32_t ea = le32(e + at_ea), ad = le32(e + at_ea + 4);
    // Both variable areas must end within the one block that was fetched, or the reads below would
    // run past it.
    if (header + ea + ad > 2048) return false;
    const unsigned kind = e[34] & 7;
    if (kind == 3) {
        // Data held in the entry is reported with block 0, which tells entries() not to read
        // further.
        inside->assign(reinterpret_cast<const char *>(e + header + ea), ad);
        *block = 0;
        return true;
    }
    // Without a usable short descriptor only an empty file is accepted.
    if (kind != 0 || ad < 8) return *length == 0;
    inside->clear();
    *block = partition_ + le32(e + header + ea + 4);
    return true;
}

bool UdfWalk::entries(void *folder, std::vector<Entry> &out) {
    // Also guards image_, which stays null when the image could not be opened.
    if (!present_ || !readable_) return false;
    uint32_t block = 0;
    uint64_t length = 0;
    bool is_folder = false;
    std::string dir;
    if (!data_of(folder ? icb_of(folder) : root_, &block, &dir, &length, &is_folder) ||
        !is_folder || length > (64u << 20))
        return false;
    if (block && !image_->read(block, static_cast<size_t>(length), dir)) return false;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(dir.data());
    for (size_t at = 0; at + 38 <= dir.size();) {
        if (tag_of(d + at) != 257) return false;
        const unsigned characteristics = d[at + 18];
        const size_t fi_len = d[at + 19];
        const uint32_t child = le32(d + at + 24);
        const size_t iu_len = d[at + 36] | static_cast<size_t>(d[at + 37]) << 8;
        if (at + 38 + iu_len + fi_len > dir.size()) return false;
        const std::string name = name_of(d + at + 38 + iu_len, fi_len);
        // Records are padded to 4 bytes: 38 + 0 + 9 = 47 moves on by 48.
        at += (38 + iu_len + fi_len + 3) / 4 * 4;
        if (characteristics & (4 | 8)) continue; // deleted; the parent
        uint32_t child_block = 0;
        uint64_t size = 0;
        bool child_folder = false;
        std::string inside;
        // One unreadable child fails the whole folder; entries found before it stay in out.
        if (!data_of(child, &child_block, &inside, &size, &child_folder)) return false;
        out.push_back({name, child_folder ? -1 : static_cast<long long>(size), node_of(child)});
    }
    return true;
}

// Nodes are block numbers in pointer form, so there is nothing to free.
void UdfWalk::release(std::vector<Entry> &entries) {
    entries.clear();
}

bool UdfWalk::extents_of(uint32_t icb, std::vector<std::pair<uint32_t, uint32_t>> &out) {
    const unsigned char *e = image_->block(partition_ + icb);
    if (!e || (tag_of(e) != 261 && tag_of(e) != 266) || (e[34] & 7) != 0) return false;
    const size_t at_ea = tag_of(e) == 261 ? 168 : 208, header = tag_of(e) == 261 ? 176 : 216;
    const uint32_t ea = le32(e + at_ea), ad = le32(e + at_ea + 4);
    if (header + ea + ad > 2048) return false;
    for (size_t at = header + ea; at + 8 <= header + ea + ad; at += 8) {
        const uint32_t length = le32(e + at);
        // The top two bits are the extent's type and the lower 30 its length; only type 0 holds
        // recorded data.
        if (length >> 30 != 0) return false; // not recorded, or a continuation
        if (length == 0) break;
        out.push_back({partition_ + le32(e + at + 4), length});
    }
    return true;
}

// Reads fd from its current position, so it must stand at the start; a and b must each hold n
// bytes. With n of 1 MiB, an extent of 2.5 MiB is compared in steps of 1, 1 and 0.5 MiB.
bool UdfWalk::same_content(void *file, int fd, char *a, char *b, size_t n) {
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    if (!extents_of(icb_of(file), extents)) return false;
    for (const auto &x : extents) {
        off_t at = static_cast<off_t>(x.first) * static_cast<off_t>(BlockWindows::kBlock);
        for (size_t left = x.second; left > 0;) {
            const size_t want = std::min(left, n);
            size_t have = 0, theirs = 0;
            ssize_t r = 1;
            // Reads may return less than asked, so both sides are filled to want before comparing.
            while (have < want && (r = pread(image_->fd(), a + have, want - have,
                                             at + static_cast<off_t>(have))) > 0)
                have += static_cast<size_t>(r);
            while (theirs < want && (r = read(fd, b + theirs, want - theirs)) > 0)
                theirs += static_cast<size_t>(r);
            if (have != want || theirs != want || memcmp(a, b, want) != 0) return false;
            at += static_cast<off_t>(want);
            left -= want;
        }
    }
    // The source must end where the extents do; one more byte means it is longer.
    return read(fd, b, 1) == 0;
}

} // namespace frontend
